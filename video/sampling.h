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
