// In-between frames: both neighbours moved along the motion between them and
// layered, the one nearer in time on top. Every pixel is a copy, never a blend.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace tweenix {

// Copies the w x h 3-byte-per-pixel image `src` into `dst` moved by (sx, sy).
// Pixels moved outside are dropped; pixels of dst that receive none keep theirs.
void copy_shifted(std::uint8_t* dst, const std::uint8_t* src, int w, int h, int sx, int sy);

// Builds in `work` the frame at moment j / ratio between `previous` and
// `current` (same size, CV_8UC3, continuous), whose content moved by (DX, DY).
void make_inbetween_frame(const cv::Mat& previous, const cv::Mat& current, int DX, int DY, int j,
                          int ratio, cv::Mat& work);

}  // namespace tweenix
