// Nearest-neighbour sampling of a C x R picture into a w x h area, as
// x * C / w and y * R / h: one source column table and a row at a time, equal
// to a column-by-column walk. `source_row(sy)` gives source row sy as pixels of
// `Bytes` bytes (BGR by default), so a reader can convert just the rows that
// are sampled. With `mirror_x` the columns are taken from the right (a
// picture mirrored left to right).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/geometry.h"

namespace video {

template <int Bytes = 3, typename RowFn>
void sample_rows(int64_t C, int64_t R, int w, int h, RowFn&& source_row, uint8_t* dst0, size_t step,
                 bool mirror_x = false) {
    std::vector<int32_t> col(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) {
        const int64_t X = x * C / w;
        col[x] = static_cast<int32_t>(mirror_x ? C - 1 - X : X) * Bytes;
    }
    int64_t prev_sy = -1;
    uint8_t* prev_dst = nullptr;
    for (int y = 0; y < h; ++y) {
        const int64_t sy = y * R / h;
        uint8_t* dst = dst0 + static_cast<size_t>(y) * step;
        if (sy == prev_sy) {
            std::memcpy(dst, prev_dst, static_cast<size_t>(w) * Bytes);
        } else {
            const uint8_t* src = source_row(sy);
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = src + col[x];
                for (int k = 0; k < Bytes; ++k) dst[Bytes * x + k] = s[k];
            }
        }
        prev_sy = sy;
        prev_dst = dst;
    }
}

// The same sampling of a stored W x H picture as displayed with orientation
// `o` (see geometry.h): the cell samples the turned picture, and
// `source_row(q)` gives stored row q. Turned a quarter, each cell column
// comes from one stored row, so still only the sampled rows are converted.
template <int Bytes = 3, typename RowFn>
void sample_oriented(int64_t W, int64_t H, const Orientation& o, int w, int h, RowFn&& source_row,
                     uint8_t* dst0, size_t step) {
    if (!o.swap_axes) {
        sample_rows<Bytes>(
            W, H, w, h, [&](int64_t Y) { return source_row(o.mirror_y ? H - 1 - Y : Y); }, dst0,
            step, o.mirror_x);
        return;
    }
    // Turned: display X runs along stored rows q, display Y along stored columns p.
    std::vector<int32_t> col(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const int64_t Y = y * W / h;
        col[y] = static_cast<int32_t>(o.mirror_x ? W - 1 - Y : Y) * Bytes;
    }
    for (int x = 0; x < w; ++x) {
        const int64_t X = x * H / w;
        const uint8_t* src = source_row(o.mirror_y ? H - 1 - X : X);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = src + col[y];
            uint8_t* d = dst0 + static_cast<size_t>(y) * step + static_cast<size_t>(x) * Bytes;
            for (int k = 0; k < Bytes; ++k) d[k] = s[k];
        }
    }
}

}  // namespace video
