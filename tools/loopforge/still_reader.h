// JPEG, PNG and BMP pictures decoded with libjpeg and libpng directly, as
// OpenCV's imread(IMREAD_COLOR) decodes them (same libraries, same settings),
// so that loopforge needs OpenCV's codec module only for rarer files.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace loopforge {

enum class Still {
    decoded,  // the picture is in the bitmap
    failed,   // the file cannot be decoded (imread would give nothing)
    other,    // a format or variant left to OpenCV's codec module
};

// Decodes the picture at `path` by its content (not its extension) into an
// 8-bit BGR bitmap, when it is a JPEG, PNG or BMP file of a common kind.
Still read_still(const std::string& path, cv::Mat& bitmap);

// OpenCV's own imread(IMREAD_COLOR) from its codec module, loaded at first
// need. False when the module is not installed.
bool codec_module_read(const std::string& path, cv::Mat& bitmap);

// The package that holds the codec module.
const char* codec_module_package();

}  // namespace loopforge
