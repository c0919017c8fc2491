// The band of text lines above the grid (header=1), in the labels' font: the
// source's facts, wrapped to the picture's width.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "engine/header_text.h"

class MosaData;

// Rows the band takes for `lines` lines below an outer border of
// `outer_border` rows; a multiple of 8 so that the picture's computed side
// stays one. 0 for no lines.
int header_band_height(size_t lines, int outer_border);

// `text` as drawn in the band's font: whole when it is at most `max_width`
// pixels wide, else cut at the end and closed with "..." to fit (empty when
// not even that fits).
std::string fit_header_text(const std::string& text, int max_width);

// The lines as drawn `max_width` pixels wide: the items of each line packed
// into as few lines as fit, an item too wide on its own cut by fit_header_text.
std::vector<std::string> wrap_header(const std::vector<std::string>& lines, int max_width);

// Where the text of m's header goes: inside the outer border, as far from the
// sides as the cells' spacing; the band's height for that width (for the
// lines unwrapped while the width is 0, not yet computed).
cv::Rect header_text_box(const MosaData& m);
int header_band_rows(const MosaData& m);

// Draws m's header into `canvas` (m's background) with a shadow copy as the
// labels have. Nothing is drawn outside the text box.
void draw_header(cv::Mat& canvas, const MosaData& m);
