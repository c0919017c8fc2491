#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace loopforge {

// The first image of a GIF file composed on its logical screen, as 8-bit BGR.
// Transparent and uncovered pixels take the screen's background colour (black
// without a global colour table). Throws Failure when the file cannot be decoded.
cv::Mat read_gif(const std::string& path);

}  // namespace loopforge
