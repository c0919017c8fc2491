/*
 * Plans which decoder reads which frames, working on frame numbers alone and opening nothing. For
 * cells that play on, plan_streams turns stretches into jobs and stores, and asks plan_handoffs
 * how much of a stretch's end the next cell's decoder can read on its way. For single pictures,
 * plan_sheet groups nearby targets into forward runs. split_decoding shares a thread budget
 * between the decoders that work through a number of jobs. Spans are half-open: cell, first frame,
 * frame after the last.
 */
#include "engine/read_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Only exact adjacency counts: a stretch of 50 frames from 100 meets one that starts at 150, not
// 149 or 151. A negative start never meets anything.
bool stretches_meet(int64_t prev, int64_t start, int32_t frames) {
    return prev >= 0 && start >= 0 && frames >= 1 && prev + frames == start;
}

}  // namespace

bool any_stretches_meet(const std::vector<int32_t>& starts, int32_t frames) {
    for (size_t i = 1; i < starts.size(); ++i)
        if (stretches_meet(starts[i - 1], starts[i], frames)) return true;
    return false;
}

// Gives, per cell, the frame from which its decoder's pictures are kept. A value below the cell's
// start means the frames in between, which end the previous cell's stretch, are handed over; a
// value equal to the start means no handoff.
std::vector<int32_t> plan_handoffs(const std::vector<int32_t>& starts, int32_t frames,
                                   const std::vector<int32_t>& keyframes, size_t frame_bytes,
                                   size_t budget) {
    std::vector<int32_t> from(starts);
    size_t used = 0;
    for (size_t i = 1; i < starts.size(); ++i) {
        const int64_t prev = starts[i - 1], s = starts[i];
        if (!stretches_meet(prev, s, frames)) continue;
        // The last keyframe at least kSeekLead frames before s.
        auto k = std::upper_bound(keyframes.begin(), keyframes.end(), s - kSeekLead);
        if (k == keyframes.begin()) continue;
        // Past the start of cell i-1, so that its first frame is its own read.
        const int64_t p = std::max<int64_t>(*std::prev(k) + kSeekLead, prev + 1);
        // Nothing lies between when the keyframe is exactly kSeekLead before s, or when the
        // previous stretch is a single frame, which that cell reads itself.
        if (p >= s) continue;
        const size_t bytes = static_cast<size_t>(s - p) * frame_bytes;
        // `used` never exceeds `budget`, so the subtraction cannot wrap. A handoff that is too big
        // is skipped, and a smaller one further on may still fit.
        if (bytes > budget - used) continue;
        used += bytes;
        from[i] = static_cast<int32_t>(p);
    }
    return from;
}

StreamPlan plan_streams(const std::vector<int32_t>& starts, int32_t frames, int64_t limit,
                        const std::vector<int32_t>& keyframes, size_t frame_bytes, size_t budget,
                        size_t whole_budget, int pieces) {
    const int n = static_cast<int>(starts.size());
    StreamPlan plan;
    if (frames < 1) return plan;
    // A length of 0 marks a cell with nothing to read; the others are clipped at `limit`, so a
    // start of 90 with 20 frames and a limit of 100 gives 10.
    std::vector<int32_t> length(starts.size(), 0);
    size_t whole = 0;
    int wanted = 0;
    for (int i = 0; i < n; ++i) {
        if (starts[i] < 0 || starts[i] >= limit) continue;
        length[i] = static_cast<int32_t>(std::min<int64_t>(frames, limit - starts[i]));
        whole += static_cast<size_t>(length[i]) * frame_bytes;
        ++wanted;
    }
    // Cell i - 1 ends where cell i begins.
    auto meets = [&](int i) {
        return i > 0 && i < n && length[i - 1] > 0 && length[i] > 0 &&
               static_cast<int64_t>(starts[i - 1]) + length[i - 1] == starts[i];
    };

    // Everything fits in memory: each cell gets a store for its whole stretch, and the jobs fill
    // them all.
    if (wanted > 0 && whole <= whole_budget) {
        // No budget applies to the handoffs here, because those frames have their place in the
        // stores already.
        const auto from = plan_handoffs(starts, frames, keyframes, frame_bytes, SIZE_MAX);
        // Rounded up: 10 wanted cells in 4 pieces make jobs of at most 3 cells.
        const int piece = (wanted + std::max(pieces, 1) - 1) / std::max(pieces, 1);
        for (int i = 0; i < n; ++i)
            if (length[i] > 0) plan.stores.push_back({i, starts[i], starts[i] + length[i]});
        for (int a = 0; a < n;) {
            if (length[a] == 0) {
                ++a;
                continue;
            }
            int b = a;
            while (b - a + 1 < piece && meets(b + 1)) ++b;
            ReadJob job{a, {}, true};
            // This span and the shortened end below are two sides of one cut, so no frame is read
            // twice or left out. With stretches of 100 frames, two cells per job and from[2] =
            // 180, the first job reads cell 1 up to 180 and the second starts with cell 1's [180,
            // 200).
            if (meets(a) && from[a] < starts[a]) job.spans.push_back({a - 1, from[a], starts[a]});
            for (int j = a; j <= b; ++j) {
                int32_t end = starts[j] + length[j];
                if (j == b && meets(b + 1) && from[b + 1] < starts[b + 1]) end = from[b + 1];
                if (end > starts[j]) job.spans.push_back({j, starts[j], end});
            }
            if (!job.spans.empty()) plan.jobs.push_back(std::move(job));
            a = b + 1;
        }
        return plan;
    }

    // Otherwise only handed-over ends are stored. Cell i's decoder fills the store of cell i - 1
    // and so arrives at its own start; cells without a handoff get no job.
    const auto from = plan_handoffs(starts, frames, keyframes, frame_bytes, budget);
    for (int i = 1; i < n; ++i) {
        if (!meets(i) || from[i] >= starts[i]) continue;
        plan.stores.push_back({i - 1, from[i], starts[i]});
        plan.jobs.push_back({i, {{i - 1, from[i], starts[i]}}, false});
    }
    return plan;
}

StreamPlan plan_sheet(const std::vector<int32_t>& targets, const std::vector<int64_t>& decoder_at,
                      int workers, bool keep_decoders, const std::vector<int64_t>& keyframes) {
    std::vector<int> wanted;
    for (int i = 0; i < static_cast<int>(targets.size()); ++i)
        if (targets[i] >= 0) wanted.push_back(i);
    // Ties go by cell index, so the order is fixed and cells that want the same frame stand side
    // by side.
    std::sort(wanted.begin(), wanted.end(), [&](int a, int b) {
        return targets[a] < targets[b] || (targets[a] == targets[b] && a < b);
    });
    std::vector<std::vector<int>> runs;
    for (int i : wanted) {
        const int64_t at = i < static_cast<int>(decoder_at.size()) ? decoder_at[i] : -1;
        // A decoder already at or shortly before its target can simply read on, so its cell opens
        // a run instead of joining the previous one.
        const bool own_ready = at >= 0 && at <= targets[i] && targets[i] - at <= kForwardLimit;
        if (!own_ready && !runs.empty() &&
            targets[i] - targets[runs.back().back()] <= kForwardLimit) {
            runs.back().push_back(i);
            continue;
        }
        runs.push_back({i});
    }
    const size_t w = static_cast<size_t>(std::max(workers, 1));
    // About two jobs per worker, rounded up: 100 cells and 4 workers give 13 cells a job.
    const size_t piece = std::max<size_t>(1, (wanted.size() + 2 * w - 1) / (2 * w));
    StreamPlan plan;
    auto add_job = [&](const std::vector<int>& run, size_t from, size_t to) {
        ReadJob job{run[from], {}, false};
        for (size_t k = from; k < to; ++k)
            job.spans.push_back({run[k], targets[run[k]], targets[run[k]] + 1});
        plan.jobs.push_back(std::move(job));
    };
    // A keyframe in (a, b]: a decoder at a seeks to reach b.
    auto key_between = [&](int64_t a, int64_t b) {
        const auto k = std::upper_bound(keyframes.begin(), keyframes.end(), a);
        return k != keyframes.end() && *k <= b;
    };
    for (const auto& run : runs) {
        if (!keyframes.empty()) {
            size_t from = 0;
            for (size_t k = 1; k <= run.size(); ++k) {
                // A run is cut only where a keyframe lies between neighbours, since a decoder
                // would seek there anyway. Targets 10, 40 and 70 with a keyframe at 50 become {10,
                // 40} and {70}. The pass with k == run.size() closes the last job.
                if (k < run.size() && !key_between(targets[run[k - 1]], targets[run[k]])) continue;
                add_job(run, from, k);
                from = k;
            }
            continue;
        }
        for (size_t s = 0; s < run.size(); s += piece)
            add_job(run, s, std::min(run.size(), s + piece));
    }
    // Each decoder holds tens of megabytes and threads of its own, and opening
    // one costs a few decoded frames: unless they stay with their cells for
    // later pictures (and are few), only as many exist as jobs run at once.
    const bool pooled = !keep_decoders || plan.jobs.size() > static_cast<size_t>(kKeepDecoders);
    for (auto& job : plan.jobs) job.pooled = pooled;
    return plan;
}

DecodeSplit split_decoding(size_t jobs, int budget, size_t pixels, bool pooled) {
    budget = std::max(budget, 1);
    const int most = static_cast<int>(std::min<size_t>(std::max<size_t>(jobs, 1), budget));
    auto fits = [&](int decoders, int threads) {
        return !pooled || static_cast<size_t>(decoders) * std::max<size_t>(pixels, 1) *
                                  (kDecoderBytesPerPixel + kThreadBytesPerPixel * threads) <=
                              kDecodersMemory;
    };
    // A decoder's threads speed it up by about the square root of their
    // number (they wait on the pictures they refer to); the jobs go to the
    // decoders in rounds. The split that ends soonest within the budget.
    const size_t n = std::max<size_t>(jobs, 1);
    // One decoder with one thread stays possible even when it exceeds the memory limit, so there
    // is a result for any input.
    DecodeSplit best{1, 1};
    double best_time = HUGE_VAL;
    for (int d = 1; d <= most; ++d) {
        int t = std::min(budget / d, video::kMaxDecodeThreads);
        while (t > 1 && !fits(d, t)) --t;
        // If d decoders do not fit with one thread each, more of them will not either.
        if (d > 1 && !fits(d, t)) break;
        const size_t rounds = (n + static_cast<size_t>(d) - 1) / static_cast<size_t>(d);
        const double time = static_cast<double>(rounds) / std::sqrt(static_cast<double>(t));
        // Strictly less, so a tie keeps the fewer decoders. For 3 jobs and a budget of 8, with no
        // other limit reached, 2 decoders of 4 threads take 2 rounds / 2 = 1, while 3 of 2 threads
        // take 1 / 1.41 = 0.71 and win.
        if (time < best_time) {
            best = {d, t};
            best_time = time;
        }
    }
    return best;
}
