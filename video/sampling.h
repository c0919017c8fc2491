// Nearest-neighbour sampling of a C x R picture into a w x h area, as
// x * C / w and y * R / h: one source column table and a row at a time, equal
// to a column-by-column walk. `row(sy)` gives source row sy as BGR bytes, so
// a reader can convert just the rows that are sampled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

template <typename RowFn>
void sample_rows(int64_t C, int64_t R, int w, int h, RowFn&& row, uint8_t* dst0, size_t step) {
    std::vector<int32_t> col(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) col[x] = static_cast<int32_t>(x * C / w) * 3;
    int64_t prev_sy = -1;
    uint8_t* prev_dst = nullptr;
    for (int y = 0; y < h; ++y) {
        const int64_t sy = y * R / h;
        uint8_t* dst = dst0 + static_cast<size_t>(y) * step;
        if (sy == prev_sy) {
            std::memcpy(dst, prev_dst, static_cast<size_t>(w) * 3);
        } else {
            const uint8_t* src = row(sy);
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = src + col[x];
                dst[3 * x] = s[0];
                dst[3 * x + 1] = s[1];
                dst[3 * x + 2] = s[2];
            }
        }
        prev_sy = sy;
        prev_dst = dst;
    }
}

#include "geometry.h"

// The same sampling of a stored W x H picture as displayed with orientation
// `o` (see geometry.h): the cell samples the turned picture, and `row(q)`
// gives stored row q. Turned a quarter, each cell column comes from one
// stored row, so still only the sampled rows are converted.
template <typename RowFn>
void sample_oriented(int64_t W, int64_t H, const video::Orientation& o, int w, int h, RowFn&& row,
                     uint8_t* dst0, size_t step) {
    if (!o.swap_axes) {
        if (!o.mirror_x && !o.mirror_y) {
            sample_rows(W, H, w, h, row, dst0, step);
            return;
        }
        std::vector<int32_t> col(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x) {
            const int64_t X = x * W / w;
            col[x] = static_cast<int32_t>(o.mirror_x ? W - 1 - X : X) * 3;
        }
        for (int y = 0; y < h; ++y) {
            const int64_t Y = y * H / h;
            const uint8_t* src = row(o.mirror_y ? H - 1 - Y : Y);
            uint8_t* dst = dst0 + static_cast<size_t>(y) * step;
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = src + col[x];
                dst[3 * x] = s[0];
                dst[3 * x + 1] = s[1];
                dst[3 * x + 2] = s[2];
            }
        }
        return;
    }
    // Turned: display X runs along stored rows q, display Y along stored columns p.
    std::vector<int32_t> col(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const int64_t Y = y * W / h;
        col[y] = static_cast<int32_t>(o.mirror_x ? W - 1 - Y : Y) * 3;
    }
    for (int x = 0; x < w; ++x) {
        const int64_t X = x * H / w;
        const uint8_t* src = row(o.mirror_y ? H - 1 - X : X);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = src + col[y];
            uint8_t* d = dst0 + static_cast<size_t>(y) * step + static_cast<size_t>(x) * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}
