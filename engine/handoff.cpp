#include "handoff.h"

#include <algorithm>

std::vector<int32_t> plan_handoffs(const std::vector<int32_t>& starts, int32_t frames,
                                   const std::vector<int32_t>& keyframes, size_t frame_bytes,
                                   size_t budget) {
    std::vector<int32_t> from(starts);
    size_t used = 0;
    for (size_t i = 1; i < starts.size(); ++i) {
        const int64_t prev = starts[i - 1], s = starts[i];
        if (prev < 0 || s < 0 || frames < 1 || prev + frames != s) continue;
        // The last keyframe at least kSeekLead frames before s.
        auto k = std::upper_bound(keyframes.begin(), keyframes.end(), s - kSeekLead);
        if (k == keyframes.begin()) continue;
        // Past the start of cell i-1, so that its first frame is its own read.
        const int64_t p = std::max<int64_t>(*std::prev(k) + kSeekLead, prev + 1);
        if (p >= s) continue;
        const size_t bytes = static_cast<size_t>(s - p) * frame_bytes;
        if (bytes > budget - used) continue;
        used += bytes;
        from[i] = static_cast<int32_t>(p);
    }
    return from;
}
