#include "tools/tweenix/motion.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "tools/tweenix/run_sad.h"

namespace tweenix {
namespace {

constexpr double kStartBest = 1000.0;  // above any difference value

// Rows are summed in this many interleaved passes, so that a partial sum
// samples the whole picture early and a hopeless shift is dropped sooner.
constexpr int kRowPasses = 8;
// Shifts measured together take their rows in blocks of consecutive rows, the
// blocks in interleaved passes: within a block the neighbouring shifts share
// the current picture's rows while they are in the nearest cache.
constexpr int kBlockRows = 8;

class ChannelSums;
class BlockSums;

struct Images {
    const std::uint8_t* prev;
    const std::uint8_t* cur;
    int w;
    int h;
    RunSadFn sad;
    RunSad4Fn sad4;
    RunSad16Fn sad16;
    const ChannelSums* prev_sums = nullptr;  // both set, or neither
    const ChannelSums* cur_sums = nullptr;
    const BlockSums* blocks = nullptr;
};

// Per-channel sums over rectangles, for a lower bound of a shift's sum that
// costs a few additions: |sum(P) - sum(C)| never exceeds sum(|P - C|).
class ChannelSums {
  public:
    ChannelSums(const std::uint8_t* img, int w, int h)
        : w_(w), table_(3 * std::size_t(w + 1) * std::size_t(h + 1), 0) {
        for (int y = 0; y < h; ++y) {
            std::uint32_t row[3] = {0, 0, 0};
            const std::uint8_t* px = img + 3 * std::size_t(y) * std::size_t(w);
            const std::uint32_t* above = &table_[index(0, y)];
            std::uint32_t* out = &table_[index(0, y + 1)];
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    row[c] += px[3 * x + c];
                    out[3 * (x + 1) + c] = above[3 * (x + 1) + c] + row[c];
                }
            }
        }
    }

    // Sums of the rectangle [x0, x1) x [y0, y1). Unsigned wrap-around cancels:
    // the true sums fit.
    void Rect(int x0, int y0, int x1, int y1, std::uint32_t out[3]) const {
        const std::uint32_t* a = &table_[index(x0, y0)];
        const std::uint32_t* b = &table_[index(x1, y0)];
        const std::uint32_t* c = &table_[index(x0, y1)];
        const std::uint32_t* d = &table_[index(x1, y1)];
        for (int k = 0; k < 3; ++k) out[k] = d[k] - b[k] - c[k] + a[k];
    }

  private:
    std::size_t index(int x, int y) const {
        return 3 * (std::size_t(y) * std::size_t(w_ + 1) + std::size_t(x));
    }
    int w_;
    std::vector<std::uint32_t> table_;
};

// Sums of each channel over squares of kBlock x kBlock pixels: of the
// previous picture on the grid of squares, of the current one at every
// place. Over squares of the previous picture inside a shift's overlap,
// |sum(P) - sum(C)| adds up to a lower bound of the shift's sum that is
// close to it on detailed pictures and costs a 64th of the pixels.
constexpr int kBlock = 8;

class BlockSums {
  public:
    BlockSums(const std::uint8_t* prev, const std::uint8_t* cur, int w, int h, RunSad16Fn sad)
        : w_(w), h_(h), cols_(w / kBlock), sad_(sad) {
        if (w < kBlock || h < kBlock) return;
        stride_ = 3 * std::size_t((w - kBlock) / kBlock + 1);
        grid_.assign(3 * std::size_t(cols_) * std::size_t(h / kBlock), 0);
        dense_.assign(std::size_t(h - kBlock + 1) * kBlock * stride_, 0);
        tbb::parallel_invoke([&] { sum_grid(prev); },
                             [&] {
                                 tbb::parallel_for(0, (h - kBlock) / kRowChunk + 1,
                                                   [&](int c) { sum_dense(cur, c); });
                             });
    }

    bool usable() const { return !dense_.empty(); }

    // The bound for the shift (sx, sy), summed no further than `limit`.
    std::uint64_t bound(int sx, int sy, std::uint64_t limit) const {
        const int x0 = std::max(0, -sx), x1 = std::min(w_, w_ - sx);
        const int y0 = std::max(0, -sy), y1 = std::min(h_, h_ - sy);
        const int ia = (x0 + kBlock - 1) / kBlock, ib = x1 / kBlock;
        const int ja = (y0 + kBlock - 1) / kBlock, jb = y1 / kBlock;
        if (ia >= ib || ja >= jb) return 0;
        const int r = ((sx % kBlock) + kBlock) % kBlock, q = (sx - r) / kBlock;
        const int len = 3 * (ib - ia);
        std::uint64_t lb = 0;
        for (int pass = 0; pass < kRowPasses; ++pass) {
            for (int j = ja + pass; j < jb; j += kRowPasses) {
                const std::uint16_t* a = &grid_[3 * (std::size_t(j) * cols_ + std::size_t(ia))];
                const std::uint16_t* b =
                    &dense_[(std::size_t(kBlock * j + sy) * kBlock + std::size_t(r)) * stride_ +
                            3 * std::size_t(ia + q)];
                lb += sad_(a, b, len);
                if (lb >= limit) return lb;
            }
        }
        return lb;
    }

  private:
    static constexpr int kRowChunk = 32;  // rows of the current picture a task sums

    void sum_grid(const std::uint8_t* img) {
        const std::size_t row = 3 * std::size_t(w_);
        for (int j = 0; j < h_ / kBlock; ++j)
            for (int y = kBlock * j; y < kBlock * (j + 1); ++y) {
                const std::uint8_t* px = img + std::size_t(y) * row;
                std::uint16_t* out = &grid_[3 * std::size_t(j) * cols_];
                for (int i = 0; i < cols_; ++i)
                    for (int x = kBlock * i; x < kBlock * (i + 1); ++x)
                        for (int c = 0; c < 3; ++c) out[3 * i + c] += px[3 * x + c];
            }
    }

    // Rows [kRowChunk c, kRowChunk (c + 1)) of the squares' top left corners.
    void sum_dense(const std::uint8_t* img, int chunk) {
        const std::size_t row = 3 * std::size_t(w_);
        const int first = kRowChunk * chunk, last = std::min(h_ - kBlock, first + kRowChunk - 1);
        std::vector<std::uint16_t> column(row, 0), box(row, 0);
        for (int y = first; y < first + kBlock; ++y)
            for (std::size_t k = 0; k < row; ++k) column[k] += img[std::size_t(y) * row + k];
        for (int y = first; y <= last; ++y) {
            if (y > first) {
                const std::uint8_t* in = img + std::size_t(y + kBlock - 1) * row;
                const std::uint8_t* out = img + std::size_t(y - 1) * row;
                for (std::size_t k = 0; k < row; ++k)
                    column[k] = std::uint16_t(column[k] + in[k] - out[k]);
            }
            const std::size_t span = row - 3 * std::size_t(kBlock - 1);
            for (std::size_t k = 0; k < span; ++k) {
                std::uint16_t v = 0;
                for (int d = 0; d < kBlock; ++d)
                    v = std::uint16_t(v + column[k + 3 * std::size_t(d)]);
                box[k] = v;
            }
            std::uint16_t* base = &dense_[std::size_t(y) * kBlock * stride_];
            for (int x = 0; x + kBlock <= w_; ++x) {
                std::uint16_t* out =
                    base + std::size_t(x % kBlock) * stride_ + 3 * std::size_t(x / kBlock);
                for (int c = 0; c < 3; ++c) out[c] = box[3 * std::size_t(x) + c];
            }
        }
    }

    int w_, h_, cols_;
    RunSad16Fn sad_;
    std::size_t stride_ = 0;
    std::vector<std::uint16_t> grid_;   // [square row][square column][channel]
    std::vector<std::uint16_t> dense_;  // [corner row][x % kBlock][x / kBlock][channel]
};

struct Candidate {
    double value = kStartBest;
    int x = INT_MAX;  // no shift measured yet
    int y = INT_MAX;
};

bool earlier_shift(int x1, int y1, int x2, int y2) {
    return x1 < x2 || (x1 == x2 && y1 < y2);
}

// The order of the plain scan: lower value, then the shift met first.
bool beats(const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value < b.value;
    return earlier_shift(a.x, a.y, b.x, b.y);
}

std::uint64_t overlap_pixels(const Images& im, int sx, int sy) {
    return static_cast<std::uint64_t>(im.w - std::abs(sx)) *
           static_cast<std::uint64_t>(im.h - std::abs(sy));
}

// Sum for a shift with a non-empty overlap. Stops as soon as it reaches `limit`:
// sums only grow, so the shift is lost by then.
std::uint64_t shift_sum(const Images& im, int sx, int sy, std::uint64_t limit) {
    const int x0 = std::max(0, -sx), x1 = std::min(im.w, im.w - sx);
    const int y0 = std::max(0, -sy), y1 = std::min(im.h, im.h - sy);
    const std::size_t stride = 3 * static_cast<std::size_t>(im.w);
    const int len = 3 * (x1 - x0);
    const int rows = y1 - y0;
    const std::uint8_t* p = im.prev + static_cast<std::size_t>(y0) * stride + 3 * std::size_t(x0);
    const std::uint8_t* c =
        im.cur + static_cast<std::size_t>(y0 + sy) * stride + 3 * std::size_t(x0 + sx);
    std::uint64_t s = 0;
    if (s >= limit) return s;
    for (int pass = 0; pass < kRowPasses; ++pass) {
        for (int r = pass; r < rows; r += kRowPasses) {
            const std::size_t offset = static_cast<std::size_t>(r) * stride;
            s += im.sad(p + offset, c + offset, len);
            if (s >= limit) return s;
        }
    }
    return s;
}

// Sums of the shifts (sx, sy0 + k) for k < count, like ShiftSum with limits[k];
// a limit of 0 leaves a shift out. The rows that all of them overlap are read
// once for the whole group.
void group_sums(const Images& im, int sx, int sy0, int count, const std::uint64_t limits[],
                std::uint64_t sums[]) {
    bool alive[kRunGroup] = {};
    int alive_count = 0;
    for (int k = 0; k < count; ++k) {
        sums[k] = 0;
        alive[k] = limits[k] > 0;
        alive_count += alive[k];
    }
    if (alive_count == 0) return;
    const int ylo = std::max(0, -sy0), yhi = std::min(im.h, im.h - (sy0 + count - 1));
    if (count < kRunGroup || ylo >= yhi) {
        for (int k = 0; k < count; ++k)
            if (alive[k]) sums[k] = shift_sum(im, sx, sy0 + k, limits[k]);
        return;
    }
    const int x0 = std::max(0, -sx), x1 = std::min(im.w, im.w - sx);
    const std::size_t stride = 3 * static_cast<std::size_t>(im.w);
    const int len = 3 * (x1 - x0);
    const std::uint8_t* p = im.prev + 3 * std::size_t(x0);
    const std::uint8_t* c = im.cur + 3 * std::size_t(x0 + sx);
    const auto row_sad = [&](int k, int y) {
        return im.sad(p + std::size_t(y) * stride, c + std::size_t(y + sy0 + k) * stride, len);
    };
    const auto settle = [&](int k) {
        if (alive[k] && sums[k] >= limits[k]) {
            alive[k] = false;
            --alive_count;
        }
    };

    const int blocks = (yhi - ylo + kBlockRows - 1) / kBlockRows;
    for (int pass = 0; pass < kRowPasses; ++pass) {
        for (int b = pass; b < blocks; b += kRowPasses) {
            const int r0 = ylo + b * kBlockRows, r1 = std::min(yhi, r0 + kBlockRows);
            if (alive_count > 1) {
                im.sad4(p + std::size_t(r0) * stride, c + std::size_t(r0 + sy0) * stride, stride,
                        r1 - r0, len, sums);
            } else {
                const int k = int(std::find(alive, alive + count, true) - alive);
                for (int y = r0; y < r1; ++y) sums[k] += row_sad(k, y);
            }
            for (int k = 0; k < count; ++k) settle(k);
            if (alive_count == 0) return;
        }
    }
    // The rows that only some of the group overlap.
    for (int k = 0; k < count; ++k) {
        const int sy = sy0 + k;
        for (int y = std::max(0, -sy); y < ylo && alive[k]; ++y) {
            sums[k] += row_sad(k, y);
            settle(k);
        }
        for (int y = yhi; y < std::min(im.h, im.h - sy) && alive[k]; ++y) {
            sums[k] += row_sad(k, y);
            settle(k);
        }
    }
}

double mean(std::uint64_t s, std::uint64_t n) {
    return static_cast<double>(s) / static_cast<double>(n);
}

// Smallest sum over n pixels whose mean cannot beat `best`: a mean above it,
// or equal to it when a tie loses. Compared in the same double arithmetic as
// the result, so dropping shifts at this sum never changes the winner.
std::uint64_t losing_sum(double best, std::uint64_t n, bool tie_loses) {
    const auto loses = [&](std::uint64_t s) {
        const double m = mean(s, n);
        return tie_loses ? m >= best : m > best;
    };
    const double guess = std::floor(best * static_cast<double>(n));
    std::uint64_t s = guess > 0 ? static_cast<std::uint64_t>(guess) : 0;
    while (s > 0 && loses(s - 1)) --s;
    while (!loses(s)) ++s;
    return s;
}

// A lower bound of the shift's sum from the channel sums of both overlaps.
std::uint64_t lower_bound(const Images& im, int sx, int sy) {
    const int x0 = std::max(0, -sx), x1 = std::min(im.w, im.w - sx);
    const int y0 = std::max(0, -sy), y1 = std::min(im.h, im.h - sy);
    std::uint32_t p[3], c[3];
    im.prev_sums->Rect(x0, y0, x1, y1, p);
    im.cur_sums->Rect(x0 + sx, y0 + sy, x1 + sx, y1 + sy, c);
    std::uint64_t lb = 0;
    for (int k = 0; k < 3; ++k) lb += p[k] > c[k] ? p[k] - c[k] : c[k] - p[k];
    return lb;
}

Candidate measure(const Images& im, int x, int y) {
    return {mean(shift_sum(im, x, y, std::numeric_limits<std::uint64_t>::max()),
                 overlap_pixels(im, x, y)),
            x, y};
}

// lo..hi, nearest to `centre` first: good shifts tend to lie near the last
// motion, and an early good bound lets the search drop the rest sooner.
std::vector<int> nearest_first(int lo, int hi, int centre) {
    std::vector<int> v;
    v.reserve(static_cast<std::size_t>(hi - lo + 1));
    for (int i = lo; i <= hi; ++i) v.push_back(i);
    std::stable_sort(v.begin(), v.end(), [centre](int a, int b) {
        return std::abs(a - centre) < std::abs(b - centre);
    });
    return v;
}

// The best of all shifts in [xlo, xhi] x [ylo, yhi], as the plain x-then-y scan
// with a strict "less than" would find it. `known` is a shift of the rectangle
// that was measured already (or none). The visiting order and the threads do
// not change the result: the winner is taken by value, then x, then y, and a
// shift is dropped early only when it can no longer be that winner.
// `use_sums` adds the channel-sum bound: in the full search flat or dark frames
// make whole regions of shifts hopeless at once, while in the window the sums
// cost more than they save.
Candidate search_shifts(const Images& images, int xlo, int xhi, int ylo, int yhi, int cx,
                        const Candidate& known, bool use_sums) {
    Images im = images;
    std::optional<ChannelSums> prev_sums, cur_sums;
    if (use_sums && 255 * std::uint64_t(im.w) * std::uint64_t(im.h) <= UINT32_MAX) {
        tbb::parallel_invoke([&] { prev_sums.emplace(im.prev, im.w, im.h); },
                             [&] { cur_sums.emplace(im.cur, im.w, im.h); });
        im.prev_sums = &*prev_sums;
        im.cur_sums = &*cur_sums;
    }
    // A shift already measured at 0 leaves every other one a single byte
    // to lose by: squares would cost more than they save.
    std::optional<BlockSums> blocks;
    if (known.value > 0) blocks.emplace(im.prev, im.cur, im.w, im.h, im.sad16);
    if (blocks && blocks->usable()) im.blocks = &*blocks;
    // Columns nearest to the last motion first: an early good bound drops the
    // rest sooner. Within a column the scan order, so that on flat pictures,
    // where every shift ties, the first one met settles the column at once.
    const std::vector<int> xs = nearest_first(xlo, xhi, cx);
    std::atomic<double> bound{known.value};  // value of some measured shift

    // Every thread takes the next column in that order, so that all of them
    // work near the last motion first; their bests are joined in a fixed
    // order at the end (the join is by value, then x, then y, so any order
    // gives the same one).
    const auto column = [&](int x, Candidate& best) {
        for (int y0 = ylo; y0 <= yhi; y0 += kRunGroup) {
            const int count = std::min(kRunGroup, yhi - y0 + 1);
            std::uint64_t n[kRunGroup] = {}, limits[kRunGroup] = {}, sums[kRunGroup] = {};
            const double shared = bound.load(std::memory_order_relaxed);
            bool any = false;
            for (int k = 0; k < count; ++k) {
                const int y = y0 + k;
                if (x == known.x && y == known.y) continue;
                n[k] = overlap_pixels(im, x, y);
                std::uint64_t limit = losing_sum(shared, n[k], false);
                // A tie with our own best loses only when that best came first in the scan.
                if (best.value <= shared)
                    limit = std::min(
                        limit, losing_sum(best.value, n[k], earlier_shift(best.x, best.y, x, y)));
                if (limit == 0 || (im.prev_sums && lower_bound(im, x, y) >= limit)) continue;
                if (im.blocks && im.blocks->bound(x, y, limit) >= limit) continue;
                limits[k] = limit;
                any = true;
            }
            if (!any) continue;
            group_sums(im, x, y0, count, limits, sums);
            for (int k = 0; k < count; ++k) {
                if (sums[k] >= limits[k]) continue;  // lost, or left out with limit 0
                const Candidate c{mean(sums[k], n[k]), x, y0 + k};
                if (!beats(c, best)) continue;
                best = c;
                double seen = bound.load(std::memory_order_relaxed);
                while (c.value < seen &&
                       !bound.compare_exchange_weak(seen, c.value, std::memory_order_relaxed)) {
                }
            }
        }
    };
    const std::size_t columns = xs.size();
    const int takers = static_cast<int>(std::min<std::size_t>(
        columns, static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()))));
    std::vector<Candidate> bests(static_cast<std::size_t>(takers), known);
    std::atomic<std::size_t> next{0};
    tbb::parallel_for(0, takers, [&](int t) {
        Candidate& best = bests[static_cast<std::size_t>(t)];
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < columns;)
            column(xs[i], best);
    });
    Candidate best = known;
    for (const Candidate& c : bests)
        if (beats(c, best)) best = c;
    return best;
}

MotionSearch force(const Images& im, const Candidate& known, int& dx, int& dy) {
    const int cx = known.x == INT_MAX ? 0 : known.x;
    Candidate best = known;
    if (im.w > 0 && im.h > 0)
        best = search_shifts(im, -im.w / 2, im.w / 2, -im.h / 2, im.h / 2, cx, known, true);
    dx = 0;
    dy = 0;
    if (best.x != INT_MAX) {
        dx = best.x;
        dy = best.y;
    }
    return {best.value, true};
}

}  // namespace

void resample_image(const std::uint8_t* src, int src_width, int src_height, std::uint8_t* dst,
                    int dst_width, int dst_height) {
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return;
    // A destination one pixel wide or high takes the first column or row.
    const auto pick = [](int i, int src_len, int dst_len) -> std::size_t {
        if (dst_len < 2) return 0;
        return static_cast<std::size_t>(static_cast<long long>(i) * (src_len - 1) / (dst_len - 1));
    };
    std::vector<std::size_t> columns(static_cast<std::size_t>(dst_width));
    for (int u = 0; u < dst_width; ++u) columns[std::size_t(u)] = 3 * pick(u, src_width, dst_width);
    const std::size_t src_stride = 3 * static_cast<std::size_t>(src_width);
    for (int v = 0; v < dst_height; ++v) {
        const std::uint8_t* row = src + pick(v, src_height, dst_height) * src_stride;
        std::uint8_t* out = dst + static_cast<std::size_t>(v) * 3 * std::size_t(dst_width);
        for (const std::size_t c : columns) {
            out[0] = row[c];
            out[1] = row[c + 1];
            out[2] = row[c + 2];
            out += 3;
        }
    }
}

double get_difference(const std::uint8_t* previous, const std::uint8_t* current, int w, int h,
                      int sx, int sy) {
    if (w <= 0 || h <= 0 || sx <= -w || sx >= w || sy <= -h || sy >= h)
        return std::numeric_limits<double>::infinity();
    return measure({previous, current, w, h, best_run_sad().one, best_run_sad().four,
                    best_run_sad().wide},
                   sx, sy)
        .value;
}

MotionSearch find_motion(const std::uint8_t* previous, const std::uint8_t* current, int w, int h,
                         int rx, int ry, int& dx, int& dy) {
    const Images im{previous,           current, w, h, best_run_sad().one, best_run_sad().four,
                    best_run_sad().wide};
    const long long x0 = dx, y0 = dy;
    const long long xlo = std::max<long long>(x0 - rx, -w / 2);
    const long long xhi = std::min<long long>(x0 + rx, w / 2 - 1);
    const long long ylo = std::max<long long>(y0 - ry, -h / 2);
    const long long yhi = std::min<long long>(y0 + ry, h / 2 - 1);
    if (xlo > xhi || ylo > yhi) return force(im, {}, dx, dy);  // no valid shift in the window

    Candidate known;
    if (xlo <= x0 && x0 <= xhi && ylo <= y0 && y0 <= yhi)
        known = measure(im, static_cast<int>(x0), static_cast<int>(y0));
    const Candidate best =
        search_shifts(im, int(xlo), int(xhi), int(ylo), int(yhi), int(x0), known, false);
    if (best.x == x0 - rx || best.x == x0 + rx || best.y == y0 - ry || best.y == y0 + ry)
        return force(im, best, dx, dy);
    dx = best.x;
    dy = best.y;
    return {best.value, false};
}

MotionSearch find_motion_force(const std::uint8_t* previous, const std::uint8_t* current, int w,
                               int h, int& dx, int& dy) {
    const Images im{previous,           current, w, h, best_run_sad().one, best_run_sad().four,
                    best_run_sad().wide};
    if (w <= 0 || h <= 0) return force(im, {}, dx, dy);
    return force(im, measure(im, 0, 0), dx, dy);
}

}  // namespace tweenix
