#include "video/timing.h"

#include <algorithm>
#include <cmath>

namespace video {

int64_t frame_number(int64_t ts, int64_t origin, double tick, double fps) {
    return static_cast<int64_t>(std::floor(static_cast<double>(ts - origin) * tick * fps + 0.5));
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
