// Colour reduction of one picture to a palette of at most 256 colours.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "platform/result.h"
#include "tools/loopforge/gif_writer.h"

namespace loopforge {

// One frame as it goes into the file.
struct IndexedFrame {
    int width = 0;
    int height = 0;
    std::vector<Rgb> palette;
    std::vector<std::uint8_t> indices;  // width x height, rows back to back
    int transparent = -1;               // palette index that shows the frame before, or -1
};

// Reduces `bgr` (8-bit BGR) to a palette of its own with dithering. With
// `reserve_transparent` the palette keeps one entry, `transparent`, for
// "leave the pixel as it is" (see hold_still_pixels); no pixel uses it yet.
// Depends on nothing but the picture, so many pictures may be reduced at once.
// A problem when the reducer fails (memory, or its own refusal).
platform::Result<IndexedFrame> quantize(const cv::Mat& bgr, bool reserve_transparent);

// Marks transparent the pixels of `frame` whose source colour in `bgr` is
// within `tolerance` (per channel) of `shown_source`, the source colour that
// the screen pixel was last drawn for. Still areas then keep their dithering
// from frame to frame instead of shimmering, and compress to almost nothing.
// Needs the entry reserved by quantize; entries that no pixel uses then
// leave the palette.
void hold_still_pixels(IndexedFrame& frame, const cv::Mat& bgr, const cv::Mat& shown_source,
                       int tolerance);

// Records `bgr` in `shown_source` (BGR, the screen's size) wherever `frame`
// draws a pixel.
void record_shown(const IndexedFrame& frame, const cv::Mat& bgr, cv::Mat& shown_source);

}  // namespace loopforge
