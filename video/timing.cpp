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
    if (times.back() == times.front()) return 0;
    // The slope of the times against the pictures' places (least squares):
    // a pulldown's long and short pictures (soft telecine: 3 fields, then 2)
    // even out in it, where they would not between the first and the last.
    const double n = static_cast<double>(times.size());
    const double mid = (n - 1) / 2;
    double mean_time = 0;
    for (int64_t t : times) mean_time += static_cast<double>(t - times.front()) / n;
    double along = 0, spread = 0;
    for (size_t k = 0; k < times.size(); ++k) {
        const double x = static_cast<double>(k) - mid;
        along += x * (static_cast<double>(times[k] - times.front()) - mean_time);
        spread += x * x;
    }
    const double per_picture = along / spread;  // ticks
    if (!(per_picture > 0)) return 0;
    const double mean = 1 / (per_picture * tick);
    // Each timestamp is off by up to half a tick (by a tick every few
    // pictures where fields last 1.5 ticks, as soft telecine in 90 kHz):
    // over all the pictures, within a tick or 0.1 %, as libavformat rounds
    // to the usual rates.
    const double span = per_picture * (n - 1);
    const double slack = std::max(1.0, span * 0.001);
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
        if (!(r > 0) || std::fabs((n - 1) / (r * tick) - span) > slack) continue;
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
