/*
 * Asks statx for the birth time and folds its UTC hour, minute and second into one number, so
 * 01:02:03 gives 3723.
 */
#include "engine/birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

int file_birth_seconds_of_day(const std::string& path) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &st) != 0) return 0;
    if (!(st.stx_mask & STATX_BTIME)) return 0;
    time_t t = static_cast<time_t>(st.stx_btime.tv_sec);
    std::tm utc{};
    if (!gmtime_r(&t, &utc)) return 0;
    return (utc.tm_hour * 60 + utc.tm_min) * 60 + utc.tm_sec;
}
