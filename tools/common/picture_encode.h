// Pictures encoded in memory exactly as OpenCV's imencode encodes them. JPEG
// and PNG are written here, with the same libraries and settings; any other
// format goes to OpenCV's codec module, loaded only then: it brings a chain
// of well over a hundred libraries whose loading would otherwise cost every
// run about a fifth of a second before its first frame.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace tools {

// Encodes the 8-bit BGR picture `bgr` in the format of the extension `ext`
// (".jpg", ".png", ...). False when no format has that extension. May throw
// cv::Exception, as imencode does.
bool encode_picture(const std::string& ext, const cv::Mat& bgr, std::vector<uchar>& bytes);

// The Debian package of the codec module when the module cannot be loaded
// (encode_picture then takes JPEG and PNG only); empty when it can.
std::string missing_codec_module();

}  // namespace tools
