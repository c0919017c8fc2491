// The band of text lines above the grid (header=1): the source's facts,
// laid out in a real typeface and wrapped to the picture's width.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "engine/header_text.h"

class MosaData;
namespace text {
class Typesetter;
}

// The header's text size in pixels without font_size=, and the sizes taken.
constexpr int kHeaderFontSize = 13;
constexpr int kMinFontSize = 6;
constexpr int kMaxFontSize = 200;

// The size m's header is drawn at.
int header_font_size(const MosaData& m);

// Rows the band takes for `lines` lines at `font_size` below an outer border
// of `outer_border` rows; a multiple of 8 so that the picture's computed side
// stays one. 0 for no lines. A line is 18 rows at the default size and in
// proportion at others.
int header_band_height(size_t lines, int outer_border, int font_size = kHeaderFontSize);

// `text` as drawn: whole when it is at most `max_width` pixels wide, else cut
// at a grapheme cluster boundary and closed with "..." to fit (empty when not
// even that fits).
std::string fit_header_text(const text::Typesetter& t, int font_size, const std::string& text,
                            int max_width);

// The lines as drawn `max_width` pixels wide: the items of each line (parts
// that two or more spaces set apart) packed into as few lines as fit, an item
// too wide on its own cut by fit_header_text.
std::vector<std::string> wrap_header(const text::Typesetter& t, int font_size,
                                     const std::vector<std::string>& lines, int max_width);

// Where the text of m's header goes: inside the outer border, as far from the
// sides as the cells' spacing; the band's height for that width (for the
// lines unwrapped while the width is 0, not yet computed).
cv::Rect header_text_box(const MosaData& m);
int header_band_rows(const MosaData& m);

// Draws m's header into `canvas` (m's background), anti-aliased in the label
// colour over a shadow copy in the label shadow colour, one pixel right and
// down as the labels have it. Nothing is drawn outside the text box.
void draw_header(cv::Mat& canvas, const MosaData& m);
