/*
 * Measures, wraps and draws the text lines above the grid. A header line is split into items at
 * runs of two or more spaces, wrap_header packs the items into drawn lines, and fit_header_text
 * cuts what is still too wide. The count of drawn lines gives the band's height, which bounds the
 * text box that draw_header fills. Height and drawing must wrap with the same width, size and
 * typeface, or lines would fall outside the band. With no header lines or no typeface the band has
 * no rows and nothing is drawn.
 */
#include "engine/header_band.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "engine/header_text.h"
#include "engine/mosa_data.h"
#include "engine/typeset.h"

namespace {

constexpr int kPitch = 18;  // rows from one baseline to the next, at the default size
constexpr int kPad = 6;     // above the first line and below the last, at the default size
constexpr int kShadow = 1;  // the shadow copy lies this far right and down
const char* const kEllipsis = "...";

// Scaled in integers and rounded to nearest: size 20 gives (360 + 6) / 13 = 28 rows, size 13
// exactly 18.
int pitch(int font_size) {
    return (font_size * kPitch + kHeaderFontSize / 2) / kHeaderFontSize;
}
int pad(int font_size) {
    return (font_size * kPad + kHeaderFontSize / 2) / kHeaderFontSize;
}

// Counts the shadow's pixel, so that text that just fits leaves room for its shadow too.
int text_width(const text::Typesetter& t, int font_size, const std::string& s) {
    return t.width(s, font_size) + kShadow;
}

// Negative settings count as 0. The sum is taken in 64 bits and capped, so huge settings cannot
// overflow an int.
int margin(const MosaData& m) {
    const int64_t side = int64_t{std::max(m.outer_border_size, 0)} + std::max(m.cell_spacing, 0);
    return static_cast<int>(std::min<int64_t>(side, INT32_MAX / 4));
}

int text_room(const MosaData& m) {
    return static_cast<int>(std::max<int64_t>(int64_t{m.width} - 2 * int64_t{margin(m)}, 0));
}

// A line's items and the run of spaces before each (empty before the first).
struct Item {
    std::string gap, text;
};
// A single space stays inside its item, so "Size: 2 MiB   Duration: 1" gives "Size: 2 MiB" and,
// after a gap of three, "Duration: 1". An empty line still gives one empty item, which keeps it as
// a line of its own. Spaces at the end stay with the last item.
std::vector<Item> items_of(const std::string& line) {
    std::vector<Item> items(1);
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ') {
            const size_t end = line.find_first_not_of(' ', i);
            if (end == std::string::npos) {
                items.back().text += line.substr(i);
                break;
            }
            items.push_back({line.substr(i, end - i), ""});
            i = end;
        } else {
            items.back().text += line[i++];
        }
    }
    return items;
}

const text::Typesetter* header_typesetter(const MosaData& m) {
    const auto t = text::typesetter(m.font);
    return t ? t.value() : nullptr;
}

}  // namespace

int header_font_size(const MosaData& m) {
    return m.font_size > 0 ? std::clamp<int>(m.font_size, kMinFontSize, kMaxFontSize)
                           : kHeaderFontSize;
}

int header_band_height(size_t lines, int outer_border, int font_size) {
    if (lines == 0) return 0;
    const int64_t rows = int64_t{std::max(outer_border, 0)} + 2 * pad(font_size) +
                         static_cast<int64_t>(lines) * pitch(font_size);
    // Three lines at size 13 under a border of 1 need 1 + 12 + 54 = 67 rows and get 72. The cap is
    // a multiple of 8 as well.
    return static_cast<int>(std::min<int64_t>((rows + 7) / 8 * 8, INT32_MAX / 4 / 8 * 8));
}

std::string fit_header_text(const text::Typesetter& t, int font_size, const std::string& s,
                            int max_width) {
    if (text_width(t, font_size, s) <= max_width) return s;
    // The longest beginning, cut between clusters, that fits with the
    // ellipsis; widths grow with length.
    const std::vector<size_t> starts = t.cluster_starts(s);
    auto head = [&](size_t k) {
        // Spaces before the cut are dropped, so the dots follow the last word directly.
        std::string h = s.substr(0, starts[k]);
        while (!h.empty() && h.back() == ' ') h.pop_back();
        return h + kEllipsis;
    };
    size_t lo = 0, hi = starts.empty() ? 0 : starts.size() - 1;
    while (lo < hi) {
        // Rounded up, so that lo = mid moves forward: with lo 3 and hi 4, rounding down would try
        // 3 for ever.
        const size_t mid = (lo + hi + 1) / 2;
        if (text_width(t, font_size, head(mid)) <= max_width)
            lo = mid;
        else
            hi = mid - 1;
    }
    if (starts.empty()) return "";
    const std::string cut = head(lo);
    // The search can end at 0 without having measured it, so the bare ellipsis is checked here.
    return text_width(t, font_size, cut) <= max_width ? cut : std::string();
}

std::vector<std::string> wrap_header(const text::Typesetter& t, int font_size,
                                     const std::vector<std::string>& lines, int max_width) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::string current;
        bool first = true;
        for (const Item& item : items_of(line)) {
            if (first) {
                current = item.text;
                // The first item is taken unmeasured, however wide, since it has no line before it
                // to join.
                first = false;
            } else if (text_width(t, font_size, current + item.gap + item.text) <= max_width) {
                // The joined text was measured as one string, which counts the shadow's pixel
                // once.
                current += item.gap + item.text;
            } else {
                out.push_back(fit_header_text(t, font_size, current, max_width));
                // The gap is dropped at a break, so the new line starts flush left.
                current = item.text;
            }
        }
        out.push_back(fit_header_text(t, font_size, current, max_width));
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
    const text::Typesetter* t = header_typesetter(m);
    if (!t) return 0;
    const int size = header_font_size(m);
    // Before a computed width is known, the lines count as unwrapped.
    const size_t lines =
        m.width > 0 ? wrap_header(*t, size, m.header, text_room(m)).size() : m.header.size();
    return header_band_height(lines, m.outer_border_size, size);
}

void draw_header(cv::Mat& canvas, const MosaData& m) {
    if (m.header.empty()) return;
    const text::Typesetter* t = header_typesetter(m);
    if (!t) return;
    const cv::Rect box = header_text_box(m) & cv::Rect(0, 0, canvas.cols, canvas.rows);
    if (box.empty()) return;
    const int size = header_font_size(m);
    // Every line at a fixed baseline, whatever fallback faces it takes.
    const int ascent = t->ascent(size);
    cv::Mat mask = cv::Mat::zeros(box.size(), CV_8UC1);
    const auto lines = wrap_header(*t, size, m.header, box.width);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const int baseline = pad(size) + ascent + static_cast<int>(i) * pitch(size);
        t->render(mask, lines[i], size, cv::Point2d(0, baseline));
    }
    text::blend_mask(canvas, mask, box.tl() + cv::Point(kShadow, kShadow),
                     to_scalar(m.shadow_label_color), box);
    text::blend_mask(canvas, mask, box.tl(), to_scalar(m.label_color), box);
}
