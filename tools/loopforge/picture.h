// Decoding one picture file into the working bitmap.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace loopforge {

// The text from the last "." to the end, dot included; empty without a dot.
// The scan does not stop at a path separator.
std::string get_extension(const std::string& path);

// The most pixels a decoded picture (a GIF's screen included) may have: more
// is refused before anything of that size is allocated.
constexpr long long kMaxPixels = 1LL << 28;

// The reason line for a picture of w x h pixels over kMaxPixels.
std::string too_many_pixels(long long w, long long h);

enum class Decoder { none, png, jpeg, gif, bmp, webp };

// The decoder that the extension selects, letter case ignored.
Decoder decoder_for(const std::string& path);

// Fills `bitmap` (8-bit, 3 channels, BGR) from the picture at `path`. Returns
// false, with `bitmap` untouched, when the extension is not recognised; throws
// Failure when the file is missing or cannot be decoded.
bool read_bitmap(cv::Mat& bitmap, const std::string& path);

}  // namespace loopforge
