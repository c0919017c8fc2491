#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace loopforge {

// The first frame of a WebP file (still or animated) composed on its canvas,
// as 8-bit BGR; alpha is dropped, as for PNG, so uncovered pixels are black.
// Throws Failure when the file cannot be decoded.
cv::Mat read_webp(const std::string& path);

}  // namespace loopforge
