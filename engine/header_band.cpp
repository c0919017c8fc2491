/*
 * Lays out and draws the header text above the grid. Height and drawing both go through
 * wrap_header() with the room that margin() leaves, so the rows reserved match the lines drawn.
 * Widths are measured by text_width() with the same font settings that putText gets; changing one
 * without the other would break the fit.
 */
#include "engine/header_band.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "engine/header_text.h"
#include "engine/mosa_data.h"

namespace {

// The labels' font, a size larger, so that the facts read as a heading.
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kScale = 0.5;
constexpr int kThickness = 1;
constexpr int kPitch = 18;  // rows from one baseline to the next
constexpr int kPad = 6;     // above the first line and below the last
constexpr int kShadow = 1;  // the shadow copy lies this far right and down
const char* const kEllipsis = "...";

// Counts the shadow's extra column, so text that fits keeps its shadow inside the box too.
int text_width(const std::string& text) {
    return cv::getTextSize(text, kFont, kScale, kThickness, nullptr).width + kShadow;
}

// Negative settings count as 0. The sum is made in 64 bits and capped at a quarter of the int
// range, so that even huge settings yield a valid int.
int margin(const MosaData& m) {
    const int64_t side = int64_t{std::max(m.outer_border_size, 0)} + std::max(m.cell_spacing, 0);
    return static_cast<int>(std::min<int64_t>(side, INT32_MAX / 4));
}

int text_room(const MosaData& m) {
    return static_cast<int>(std::max<int64_t>(int64_t{m.width} - 2 * int64_t{margin(m)}, 0));
}

}  // namespace

int header_band_height(size_t lines, int outer_border) {
    if (lines == 0) return 0;
    const int rows = std::max(outer_border, 0) + 2 * kPad + static_cast<int>(lines) * kPitch;
    // Rounds up to the next multiple of 8: 3 lines under a border of 1 need 1 + 12 + 54 = 67 rows
    // and get 72.
    return (rows + 7) / 8 * 8;
}

std::string fit_header_text(const std::string& text, int max_width) {
    if (text_width(text) <= max_width) return text;
    // The longest beginning that fits with the ellipsis; widths grow with length.
    size_t lo = 0, hi = text.size();
    while (lo < hi) {
        // Rounding up matters: with hi = lo + 1, a midpoint rounded down would equal lo and the
        // loop would not end.
        const size_t mid = (lo + hi + 1) / 2;
        if (text_width(text.substr(0, mid) + kEllipsis) <= max_width)
            lo = mid;
        else
            hi = mid - 1;
    }
    std::string head = text.substr(0, lo);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    const std::string cut = head + kEllipsis;
    // The search never tests a length of 0, so the bare ellipsis may still be too wide here.
    return text_width(cut) <= max_width ? cut : std::string();
}

std::vector<std::string> wrap_header(const std::vector<std::string>& lines, int max_width) {
    const std::string gap = kHeaderGap;
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::string current;
        size_t from = 0;
        // The <= lets an empty line through once, so it keeps its place as an empty output line.
        // After the last item, from lies past the end.
        while (from <= line.size()) {
            size_t to = line.find(gap, from);
            if (to == std::string::npos) to = line.size();
            const std::string item = line.substr(from, to - from);
            from = to + gap.size();
            if (current.empty()) {
                current = item;
            } else if (text_width(current + gap + item) <= max_width) {
                current += gap + item;
            } else {
                // An item too wide on its own is cut only here or at the line's end, once it
                // stands alone in current.
                out.push_back(fit_header_text(current, max_width));
                current = item;
            }
        }
        out.push_back(fit_header_text(current, max_width));
    }
    return out;
}

cv::Rect header_text_box(const MosaData& m) {
    const int top = std::max(m.outer_border_size, 0);
    const int side = margin(m);
    return cv::Rect(side, top, text_room(m), header_band_rows(m) - top);
}

int header_band_rows(const MosaData& m) {
    if (m.header.empty()) return 0;
    // Before a computed width is known, the lines count as unwrapped.
    const size_t lines = m.width > 0 ? wrap_header(m.header, text_room(m)).size() : m.header.size();
    return header_band_height(lines, m.outer_border_size);
}

void draw_header(cv::Mat& canvas, const MosaData& m) {
    if (m.header.empty()) return;
    const cv::Rect box = header_text_box(m) & cv::Rect(0, 0, canvas.cols, canvas.rows);
    if (box.empty()) return;
    // Drawing into the box's own view clips every stroke to it.
    cv::Mat view = canvas(box);
    const cv::Scalar colour = to_scalar(m.label_color), shadow = to_scalar(m.shadow_label_color);
    const int ascent = cv::getTextSize("X", kFont, kScale, kThickness, nullptr).height;
    const auto lines = wrap_header(m.header, box.width);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Skipped lines still take up their pitch, because the baseline comes from the index.
        if (lines[i].empty()) continue;
        const int baseline = kPad + ascent + static_cast<int>(i) * kPitch;
        // The shadow goes first so that the text lies over it.
        cv::putText(view, lines[i], cv::Point(kShadow, baseline + kShadow), kFont, kScale, shadow,
                    kThickness, cv::LINE_8);
        cv::putText(view, lines[i], cv::Point(0, baseline), kFont, kScale, colour, kThickness,
                    cv::LINE_8);
    }
}
