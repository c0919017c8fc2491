#include "video/timing.h"

#include <algorithm>
#include <cmath>

namespace video {

int64_t frame_number(int64_t ts, int64_t origin, double tick, double fps) {
    return static_cast<int64_t>(std::floor(static_cast<double>(ts - origin) * tick * fps + 0.5));
}

double rate_of_timestamps(std::vector<int64_t> times, double tick, double hint) {
    if (times.size() < 2 || !(tick > 0)) return 0;
    std::sort(times.begin(), times.end());
    const double span = static_cast<double>(times.back() - times.front());
    if (!(span > 0)) return 0;
    const double intervals = static_cast<double>(times.size() - 1);
    const double mean = intervals / (span * tick);
    // Each timestamp is off by up to half a tick, the span by up to one.
    const double rates[] = {hint,
                            24000.0 / 1001,
                            24,
                            25,
                            30000.0 / 1001,
                            30,
                            48,
                            50,
                            60000.0 / 1001,
                            60,
                            72,
                            90,
                            100,
                            120000.0 / 1001,
                            120,
                            144,
                            240};
    double best = 0;
    for (double r : rates) {
        if (!(r > 0) || std::fabs(intervals / (r * tick) - span) > 1) continue;
        if (best == 0 || std::fabs(r - mean) < std::fabs(best - mean)) best = r;
    }
    return best > 0 ? best : mean;
}

int64_t frames_lasting(int64_t ticks, double tick, double fps) {
    if (ticks <= 0) return 1;
    return std::max<int64_t>(1, std::llround(static_cast<double>(ticks) * tick * fps));
}

std::optional<int64_t> hold_until(const StreamEnd& end) {
    if (!end.last_end) return std::nullopt;
    if (end.clean && end.stream_end) return std::max(*end.last_end, *end.stream_end);
    return end.last_end;
}

bool on_screen(int64_t current, std::optional<int64_t> next, std::optional<int64_t> hold,
               int64_t f) {
    if (f < current) return false;
    if (next) return f < *next;
    return hold && f < *hold;
}

}  // namespace video
