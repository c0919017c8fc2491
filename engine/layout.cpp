// Cell sizes, the side that was not given, cell origins, label start value and
// the background.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "engine/birth_time.h"
#include "engine/header_band.h"
#include "engine/mosa_data.h"

namespace {

// Saturates instead of wrapping, so an oversized result stays oversized for check_layout() to
// refuse.
int32_t to_int32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// For sizes from 0 up: 451 becomes 456, and 456 stays.
int64_t round_up_8(int64_t n) {
    return ((n + 7) / 8) * 8;
}

// Converting an out-of-range double to an integer is undefined, so the range is tested first. NaN
// fails both comparisons and ends as 0.
int32_t trunc_to_int32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return v > 0 ? INT32_MAX : (v < 0 ? INT32_MIN : 0);
    return static_cast<int32_t>(v);
}

std::string format(const char* fmt, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

// Turns the size settings into cell sizes and origins. With 1280x720 frames, a 4 x 3 grid, width
// 1024, borders of 1 and spacing 10, cells are (1024 - 2 - 8 - 50) / 4 = 241 wide and 720 * 241 /
// 1280 = 135 high; the height is 137 * 3 + 40 = 451, rounded up to 456.
void MosaData::compute_layout() {
    // The shape a player shows: pixels that are not square widen or narrow it.
    const bool shaped = display_width > 0 && display_height > 0;
    frame_width = shaped ? display_width : source_width;
    frame_height = shaped ? display_height : source_height;
    // Guards the divisions below. Cells of size 0 make check_layout() refuse the job.
    if (cols < 1 || rows < 1 || frame_width < 1 || frame_height < 1) {
        cell_width = cell_height = 0;
        frames_per_cell = 0;
        return;
    }
    // The grid is laid out in the rows below the header band, then moved down.
    const int32_t band = header_band_rows(*this);
    // A given height includes the band, which is added back at the end, so repeated calls keep the
    // same height. In mode 1 the height is an output and is overwritten below.
    if (size_mode != 1) height = to_int32(int64_t{height} - band);
    // 64-bit so that absurd settings cannot overflow; check_layout() refuses them.
    const int64_t O = outer_border_size, B = border_size, S = cell_spacing, C = cols, R = rows;
    const int64_t fw = frame_width, fh = frame_height;
    int64_t cw = 0, ch = 0;
    auto fit_width = [&] {
        cw = (width - 2 * O - 2 * C * B - (C + 1) * S) / C;
        ch = (fh * cw) / fw;
    };
    auto fit_height = [&] { ch = (height - 2 * O - 2 * R * B - (R + 1) * S) / R; };
    switch (size_mode) {
        case 1:
            fit_width();
            height = to_int32(round_up_8((2 * B + ch) * R + (R + 1) * S));
            break;
        case 2:
            fit_height();
            cw = (ch * fw) / fh;
            width = to_int32(round_up_8((2 * B + cw) * C + (C + 1) * S));
            break;
        default:
            // Fits by width, then by height if the rows come out too tall. At 1024x400 the first
            // try needs 451 rows, so the cells become 117 high and 208 wide. At 1024x1000 the
            // first try stands and the spare height goes into the gaps.
            fit_width();
            if ((2 * B + ch) * R + (R + 1) * S > height) {
                fit_height();
                cw = (fw * ch) / fh;
            }
            break;
    }
    cell_width = to_int32(cw);
    cell_height = to_int32(ch);

    // The room left beside the cells, split evenly over one gap more than there are columns. The
    // gaps take in the cell borders and stay fractional, so rounding does not add up across the
    // row: 58 / 5 = 11.6 puts the columns at 12, 265, 517 and 770.
    const double gx =
        static_cast<double>(int64_t{width} - 2 * O - C * cell_width) / static_cast<double>(C + 1);
    const double gy =
        static_cast<double>(int64_t{height} - 2 * O - R * cell_height) / static_cast<double>(R + 1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int k = r * cols + c;
            double x = gx * (c + 1);
            x += static_cast<double>(O);
            x += static_cast<double>(int64_t{cell_width} * c);
            double y = (r + 1) * gy;
            y += static_cast<double>(O);
            y += static_cast<double>(int64_t{cell_height} * r);
            cell_x[k] = trunc_to_int32(x);
            cell_y[k] = trunc_to_int32(y);
        }
    }
    if (band > 0) {
        height = to_int32(int64_t{height} + band);
        for (int k = 0; k < rows * cols; ++k) cell_y[k] = to_int32(int64_t{cell_y[k]} + band);
    }
    // Whole frames only: 1000 frames in 12 cells give 83.
    frames_per_cell = frame_count / (rows * cols);
}

// Lays out, sets the label's start value and redraws the canvas. Call it again after changing a
// setting; a layout that does not fit leaves the canvas empty.
void MosaData::info() {
    compute_layout();
    // With only the height given, the header wraps at a width that the band's
    // own height decides: lay out again until the two agree. The first pass
    // takes the lines unwrapped; from there the line count only grows.
    for (int pass = 0; pass < 16 && size_mode == 2 && !header.empty(); ++pass) {
        const int32_t previous = width;
        compute_layout();
        if (width == previous) break;
    }

    switch (label_type) {
        case 1:
            label_value = 0;
            break;
        // Negative when the sheet starts after frame 0: begin_frame 60 at 25 fps is -2.4, cut to
        // -2.
        case 2: {
            // Without a frame rate the start time has no value; 0 is the nearest.
            double v = source_fps > 0 ? -static_cast<double>(begin_frame) / source_fps : 0.0;
            label_value = trunc_to_int32(v);
            break;
        }
        case 3:
            label_value = file_birth_seconds_of_day(source_path);
            break;
        // Other label types keep the value they were given.
        default:
            break;
    }

    if (check_layout())
        canvas = drawBackground();
    else
        canvas.release();
}

// Judges the current fields without changing them. The order counts: the grid limits come before
// the loop that indexes the cell arrays, and the height is known to be positive before it divides.
platform::Result<void> MosaData::check_layout() const {
    const auto refuse = [](std::string line) {
        return platform::Problem{platform::Problem::Kind::kBadInput, std::move(line)};
    };
    if (cols < 1 || cols > kMaxGrid)
        return refuse(format("Invalid cols=%d: the grid takes 1 to %d columns", cols, kMaxGrid));
    if (rows < 1 || rows > kMaxGrid)
        return refuse(format("Invalid rows=%d: the grid takes 1 to %d rows", rows, kMaxGrid));
    if (frame_width < 1 || frame_height < 1)
        return refuse(format("Invalid source frame size %dx%d", frame_width, frame_height));
    if (width < 1 || height < 1) return refuse(format("Invalid picture size %dx%d", width, height));
    // Keeps the three-byte pixels of the whole picture within INT32_MAX bytes; dividing avoids a
    // product that could overflow.
    if (int64_t{width} * 3 > INT32_MAX / height)
        return refuse(format("Picture size %dx%d is too large", width, height));
    if (cell_width < 1 || cell_height < 1)
        return refuse(format(
            "Cells of %dx%d pixels do not fit in a %dx%d picture with these borders and spacing",
            cell_width, cell_height, width, height));
    const int64_t w = cell_width, h = cell_height;
    const int64_t b = border_size > 0 ? border_size : 0;
    const int64_t s = shadow_size > 0 ? shadow_size : 0;
    for (int k = 0; k < rows * cols; ++k) {
        const int64_t x = cell_x[k], y = cell_y[k];
        // The drawn parts: the picture area grown by the border, and the shadow
        // (the same rectangle moved right and down).
        int64_t x0 = x - b, y0 = y - b, x1 = x + w + b - 1, y1 = y + h + b - 1;
        if (s > 0) {
            // The shadow takes border_size unclamped, as drawBackground() does when it places it.
            x0 = std::min(x0, x - border_size + s);
            y0 = std::min(y0, y - border_size + s);
            x1 = std::max(x1, x + w + border_size + s - 1);
            y1 = std::max(y1, y + h + border_size + s - 1);
        }
        // x1 and y1 are the last pixels drawn, so a value equal to the width or height is already
        // outside.
        if (x0 < 0 || y0 < 0 || x1 >= width || y1 >= height)
            return refuse(format(
                "Cell %d (%dx%d at %d,%d with border %d and shadow %d) does not fit in the %dx%d "
                "picture",
                k, cell_width, cell_height, cell_x[k], cell_y[k], border_size, shadow_size, width,
                height));
    }
    return {};
}

// Paints from back to front, so a cell's border covers its own shadow. Filled rectangles include
// both corners, hence the `- 1` at the right and bottom.
cv::Mat MosaData::drawBackground() const {
    cv::Mat img(height, width, CV_8UC3, to_scalar(background_color));
    // One-pixel rings, each a step further in.
    for (int i = 0; i < outer_border_size; ++i) {
        cv::rectangle(img, cv::Point(i, i), cv::Point(width - 1 - i, height - 1 - i),
                      to_scalar(border_color), 1, cv::LINE_8, 0);
    }
    const int w = cell_width, h = cell_height, b = border_size, s = shadow_size;
    for (int k = 0; k < rows * cols; ++k) {
        const int x = cell_x[k], y = cell_y[k];
        if (s > 0)
            cv::rectangle(img, cv::Point(x - b + s, y - b + s),
                          cv::Point(x + w + b + s - 1, y + h + b + s - 1), to_scalar(shadow_color),
                          cv::FILLED, cv::LINE_8, 0);
        if (b > 0)
            cv::rectangle(img, cv::Point(x - b, y - b), cv::Point(x + w + b - 1, y + h + b - 1),
                          to_scalar(border_color), cv::FILLED, cv::LINE_8, 0);
    }
    draw_header(img, *this);
    return img;
}
