// Where the decoders of a video wall read.
//
// Cell i plays frames [s_i, s_i + F). A seek decodes from the keyframe before
// its target, and when cell i-1's stretch ends where cell i's begins, those
// frames are exactly the end of cell i-1's stretch. So cell i's decoder seeks
// a little past that keyframe instead, reads on to s_i, and the frames on the
// way become the end of cell i-1's stretch (kept at cell size until their
// turn); cell i-1's decoder stops there. Every frame is then decoded about
// once instead of up to a GOP more per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A seek to frame p decodes from the last keyframe at or before p - 16
// (OpenCV aims that far early); the 4 more allow for keyframes shown a few
// frames after their place in the stream (open GOPs, reordered frames).
constexpr int32_t kSeekLead = 20;

// Whether any cell's stretch ends where the next cell's begins (only then
// are the keyframes worth knowing).
bool any_stretches_meet(const std::vector<int32_t>& starts, int32_t frames);

// For each cell, the frame its decoder starts at: below starts[i] when it
// reads the end of cell i-1's stretch first, else starts[i]. starts[i] < 0
// marks a cell that reads nothing (left as is). `keyframes` ascending; the
// frames read ahead, at `frame_bytes` each, stay within `budget` bytes.
std::vector<int32_t> plan_handoffs(const std::vector<int32_t>& starts, int32_t frames,
                                   const std::vector<int32_t>& keyframes, size_t frame_bytes,
                                   size_t budget);

// One decoder's reading: frames [first, end) of the source go to `cell`.
struct ReadSpan {
    int cell = 0;
    int32_t first = 0, end = 0;
    bool operator==(const ReadSpan&) const = default;
};

// A decoder reads its spans one after the other (they follow each other in
// the source). `pooled`: any finished decoder will do, and it is not needed
// afterwards; else it is cell `decoder`'s own, which plays on from there.
struct ReadJob {
    int decoder = 0;
    std::vector<ReadSpan> spans;
    bool pooled = false;
};

struct StreamPlan {
    std::vector<ReadJob> jobs;
    // Frames [first, end) of each cell that are read before the cells play.
    std::vector<ReadSpan> stores;
};

// What the decoders read before the cells start playing, cells as in
// plan_handoffs(), each playing `frames` frames but none at or past `limit`.
// When every cell's whole stretch fits in `whole_budget` bytes at cell size,
// all of it is read up front by a few decoders, `pieces` runs of neighbouring
// cells, each read straight through: the wall then needs no decoder per cell.
// Otherwise only the ends of stretches are read ahead, within `budget`.
StreamPlan plan_streams(const std::vector<int32_t>& starts, int32_t frames, int64_t limit,
                        const std::vector<int32_t>& keyframes, size_t frame_bytes, size_t budget,
                        size_t whole_budget, int pieces);
