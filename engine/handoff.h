// Where the decoders of a video wall start reading.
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

// For each cell, the frame its decoder starts at: below starts[i] when it
// reads the end of cell i-1's stretch first, else starts[i]. starts[i] < 0
// marks a cell that reads nothing (left as is). `keyframes` ascending; the
// frames read ahead, at `frame_bytes` each, stay within `budget` bytes.
std::vector<int32_t> plan_handoffs(const std::vector<int32_t>& starts, int32_t frames,
                                   const std::vector<int32_t>& keyframes, size_t frame_bytes,
                                   size_t budget);
