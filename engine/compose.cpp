// One grid frame: every cell's frame sampled into its picture area, then the
// time labels on top.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/mosa_data.h"
#include "engine/typeset.h"
#include "video/sampling.h"

// Frames the copy can sample from: 8-bit, 3 channels. Others are converted;
// anything unusable becomes empty (and the cell shows black).
static cv::Mat usable_frame(const cv::Mat& f) {
    // A frame that already has 3 channels is returned as it is, sharing its pixels, so the common
    // case costs no copy.
    if (f.empty() || f.depth() != CV_8U) return {};
    if (f.channels() == 3) return f;
    cv::Mat out;
    if (f.channels() == 1)
        cv::cvtColor(f, out, cv::COLOR_GRAY2BGR);
    else if (f.channels() == 4)
        cv::cvtColor(f, out, cv::COLOR_BGRA2BGR);
    // With 2 channels neither conversion above ran, so this is still empty and the cell counts as
    // unusable.
    return out;
}

void MosaData::compose() {
    if (canvas.empty() || !check_layout()) return;
    const int n = rows * cols;
    // A cell past its range, or whose read gave no frame, shows black. One black
    // frame serves them all; nothing writes to it.
    cv::Mat black;
    // This pass runs on one thread because it changes the counters, the shared black frame and
    // cell_frames; the parallel loop below then only reads them.
    for (int i = 0; i < n; ++i) {
        if (asked_[i]) ++cells_asked;
        // put_picture() has already written this cell to the canvas and released its frame.
        // Without the skip the empty frame would turn the cell black.
        if (placed_[i]) continue;
        if (vacant_[i]) {
            // An earlier picture may still be there.
            canvas(cv::Rect(cell_x[i], cell_y[i], cell_width, cell_height))
                .setTo(to_scalar(background_color));
            continue;
        }
        cell_frames[i] = usable_frame(cell_frames[i]);
        if (cell_frames[i].empty()) {
            if (asked_[i]) ++cells_blank;
            // Black takes the source's size so that the copy state noted for a blank cell matches
            // that of a full-size frame; the floor of 1 keeps the Mat non-empty when the size is
            // unset.
            if (black.empty())
                black =
                    cv::Mat::zeros(std::max(source_height, 1), std::max(source_width, 1), CV_8UC3);
            cell_frames[i] = black;
        }
    }
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>& r) {
        for (int i = r.begin(); i != r.end(); ++i)
            if (!placed_[i] && !vacant_[i]) copy_cell(i, cell_frames[i]);
    });
    // Both flags hold for one frame only. vacant_ is left alone and carries over to the next call.
    for (int i = 0; i < n; ++i) placed_[i] = asked_[i] = false;
    // Labels come last because the copies would overwrite them.
    if (label_type > 0) draw_labels();
}

namespace {

void sample(const cv::Mat& f, int w, int h, uint8_t* dst0, size_t step) {
    video::sample_rows(
        f.cols, f.rows, w, h, [&](int64_t sy) { return f.ptr<uint8_t>(static_cast<int>(sy)); },
        dst0, step);
}

}  // namespace

// Hands the sampler a pointer to the cell's top left pixel and the canvas's row stride, so rows
// land inside the larger image.
void MosaData::copy_cell(int i, const cv::Mat& f) {
    sample(f, cell_width, cell_height,
           canvas.ptr<uint8_t>(cell_y[i]) + static_cast<ptrdiff_t>(cell_x[i]) * 3, canvas.step);
    note_copy_state(i, f.cols, f.rows);
}

// C and R are 64-bit so that the products below are not computed in 32 bits. The divisions round
// down: for a 200 pixel wide cell and a 1920 pixel wide source, the last column comes from 199 *
// 1920 / 200 = 1910.
void MosaData::note_copy_state(int i, int64_t C, int64_t R) {
    // The loop state as a column-by-column walk leaves it.
    const int cw = cell_width, ch = cell_height;
    // The loop counters end one past the last pixel, while the canvas and source positions below
    // stay on the last pixel copied.
    copy_x[i] = cw;
    copy_y[i] = ch;
    canvas_x[i] = cell_x[i] + cw - 1;
    canvas_y[i] = cell_y[i] + ch - 1;
    source_x[i] = static_cast<int32_t>((cw - 1) * C / cw);
    source_y[i] = static_cast<int32_t>((ch - 1) * R / ch);
    canvas_offset[i] = (canvas_y[i] * width + canvas_x[i]) * 3;
    source_offset[i] = static_cast<int32_t>((source_y[i] * C + source_x[i]) * 3);
}

// Takes a picture already sampled to at least the cell's size in 8-bit BGR; `source` is the size
// of the frame it came from and is used just for the copy state. The callback runs first, even
// when there is no canvas yet.
void MosaData::put_picture(int i, const cv::Mat& picture, cv::Size source) {
    if (on_cell_placed) on_cell_placed(i);
    cell_frames[i].release();
    if (canvas.empty()) return;
    const size_t row = static_cast<size_t>(cell_width) * 3;
    for (int y = 0; y < cell_height; ++y)
        std::memcpy(canvas.ptr<uint8_t>(cell_y[i] + y) + static_cast<ptrdiff_t>(cell_x[i]) * 3,
                    picture.ptr<uint8_t>(y), row);
    note_copy_state(i, source.width, source.height);
    // Tells the next compose() to leave these pixels alone.
    placed_[i] = true;
}

namespace {

// Where a label's 60 x 12 box lies in its cell; places that do not exist
// count as 0, top left.
cv::Point label_box(int place, int cell_width, int cell_height) {
    const int dx = place == 1 || place == 4   ? (cell_width - 60) / 2
                   : place == 2 || place == 5 ? cell_width - 60
                                              : 0;
    return {dx, place >= 3 && place <= 5 ? cell_height - 12 : 0};
}

// A label's seconds, truncated and kept in range.
int32_t label_seconds(double t) {
    if (t != t) return 0;
    return t >= 2147483647.0 ? INT32_MAX : t <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(t);
}

}  // namespace

void MosaData::draw_labels() {
    if (!this->font.empty()) return draw_face_labels();
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const double scale = 0.4;
    const cv::Point box = label_box(label_place, cell_width, cell_height);
    for (int i = 0; i < rows * cols; ++i) {
        if (vacant_[i]) continue;
        const std::string text = GetNiceTime(label_seconds(cell_pos[i] / source_fps + label_value));
        const int w = cv::getTextSize(text, font, scale, 1, nullptr).width;
        cv::putText(canvas, text, cv::Point(cell_x[i] - w + box.x + 61, cell_y[i] + box.y + 11),
                    font, scale, to_scalar(shadow_label_color), 1, cv::LINE_8);
        cv::putText(canvas, text, cv::Point(cell_x[i] - w + box.x + 60, cell_y[i] + box.y + 10),
                    font, scale, to_scalar(label_color), 1, cv::LINE_8);
    }
}

// The labels in the font= face: the same boxes, baselines, colours and
// shadow as the line font's, at the size whose digits stand as high.
void MosaData::draw_face_labels() {
    const auto found = text::typesetter(font);
    if (!found) return;
    const text::Typesetter& t = *found.value();
    const std::string digits = "0123456789:";
    const int target = cv::getTextSize(digits, cv::FONT_HERSHEY_SIMPLEX, 0.4, 1, nullptr).height;
    const double at_100 = t.ink_above_baseline(digits, 100);
    const double px = at_100 > 0 ? 100.0 * target / at_100 : target;
    const int above = t.ascent(px) + 2, below = static_cast<int>(px / 2) + 2;
    const cv::Rect whole(0, 0, canvas.cols, canvas.rows);
    const cv::Point box = label_box(label_place, cell_width, cell_height);
    for (int i = 0; i < rows * cols; ++i) {
        if (vacant_[i]) continue;
        const std::string label =
            GetNiceTime(label_seconds(cell_pos[i] / source_fps + label_value));
        const int w = t.width(label, px);
        // Drawn once into a mask that holds it with room on every side.
        cv::Mat mask = cv::Mat::zeros(above + below, w + 4, CV_8UC1);
        t.render(mask, label, px, cv::Point2d(2, above));
        const cv::Point origin(cell_x[i] - w + box.x + 60 - 2, cell_y[i] + box.y + 10 - above);
        text::blend_mask(canvas, mask, origin + cv::Point(1, 1), to_scalar(shadow_label_color),
                         whole);
        text::blend_mask(canvas, mask, origin, to_scalar(label_color), whole);
    }
}

std::string MosaData::GetNiceTime(int32_t pos) {
    // Negative seconds (a negative label_value) read as "-" and the time of
    // their magnitude.
    int64_t r = pos;
    const char* sign = r < 0 ? "-" : "";
    // In 64 bits even the lowest int32 value can be negated.
    if (r < 0) r = -r;
    // For 3725, h is 1 and leaves 125, m is 2 and leaves 5, giving "1:02:05".
    const long long h = r >= 3600 ? r / 3600 : 0;
    r -= h * 3600;
    const long long m = r >= 60 ? r / 60 : 0;
    r -= m * 60;
    char text[48];
    if (h > 0)
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", sign, h, m,
                      static_cast<long long>(r));
    else
        std::snprintf(text, sizeof text, "%s%02lld:%02lld", sign, m, static_cast<long long>(r));
    return text;
}
