#include "tools/tweenix/motion.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/tweenix/run_sad.h"

namespace tweenix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The plain loops that the fast search must match exactly.
double ref_get_difference(const Bytes& p, const Bytes& c, int w, int h, int sx, int sy) {
    // Walks the previous picture and skips pixels whose partner falls outside the current one. The
    // shift must leave an overlap, since n would otherwise be 0 and the result not a number.
    int s = 0, n = 0;
    for (int y = 0; y < h; ++y) {
        if (y + sy < 0 || y + sy >= h) continue;
        for (int x = 0; x < w; ++x) {
            if (x + sx < 0 || x + sx >= w) continue;
            for (int ch = 0; ch < 3; ++ch)
                s += std::abs(p[3 * (y * w + x) + ch] - c[3 * ((y + sy) * w + x + sx) + ch]);
            ++n;
        }
    }
    return static_cast<double>(s) / n;
}

// Scans x, then y, with a strict less-than, so among equal shifts the first one met wins. Both
// ends are included: a width of 500 gives columns -250 to 250.
double ref_find_motion_force(const Bytes& p, const Bytes& c, int w, int h, int& dx, int& dy) {
    dx = 0;
    dy = 0;
    // Above the largest possible mean, 3 * 255 = 765, so the first shift measured replaces it.
    double best = 1000.0;
    for (int x = -w / 2; x <= w / 2; ++x)
        for (int y = -h / 2; y <= h / 2; ++y) {
            const double d = ref_get_difference(p, c, w, h, x, y);
            if (d < best) {
                best = d;
                dx = x;
                dy = y;
            }
        }
    return best;
}

double ref_find_motion(const Bytes& p, const Bytes& c, int w, int h, int rx, int ry, int& dx,
                       int& dy) {
    const int x0 = dx, y0 = dy;
    double best = 1000.0;
    int bx = 0, by = 0;
    for (int x = x0 - rx; x <= x0 + rx; ++x) {
        // The window stops one short of the full search at the upper end: for a width of 500 it
        // may reach 249, not 250.
        if (x < -w / 2 || x >= w / 2) continue;
        for (int y = y0 - ry; y <= y0 + ry; ++y) {
            if (y < -h / 2 || y >= h / 2) continue;
            const double d = ref_get_difference(p, c, w, h, x, y);
            if (d < best) {
                best = d;
                bx = x;
                by = y;
            }
        }
    }
    // Compares with the edges as asked for, not as clipped by the picture. From x0 = 240 with
    // radius 30 the right edge is 270, so a best shift at the clipped end 249 does not start the
    // full search.
    if (bx == x0 - rx || bx == x0 + rx || by == y0 - ry || by == y0 + ry)
        return ref_find_motion_force(p, c, w, h, dx, dy);
    dx = bx;
    dy = by;
    return best;
}

// Two w x h views of one picture, the second showing the content of the first
// moved by (dx, dy): new content comes in at the edges, as in a pan.
struct Pair {
    Bytes prev, cur;
};

enum class Kind {
    kDetailed,  // noise over ramps: the difference falls steadily toward the true shift
    kNoise,     // noise alone: the difference says nothing away from the true shift
    kTwoLevels  // noise of two levels: many equal values
};

// Rises from 0 to 255 and falls back, so neighbours differ by at most 1. A plain cast to a byte
// would jump from 255 to 0 at 256.
int triangle(int v) {
    return v % 512 < 256 ? v % 512 : 511 - v % 512;
}

Pair pan(int w, int h, int dx, int dy, unsigned seed, Kind kind = Kind::kDetailed) {
    // The margin m keeps both crops inside the big picture, as m - dx and m - dy lie between 0 and
    // 2 * m.
    const int m = std::max(std::abs(dx), std::abs(dy));
    const int bw = w + 2 * m, bh = h + 2 * m;
    std::mt19937 rng(seed);
    const auto noise = [&] {
        const int v = std::uniform_int_distribution<int>(0, 255)(rng);
        return std::uint8_t(kind == Kind::kTwoLevels ? (v & 1) * 255 : v);
    };
    Bytes big(3 * std::size_t(bw) * bh);
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
            std::uint8_t* px = &big[3 * (std::size_t(y) * bw + x)];
            px[0] = kind == Kind::kDetailed ? std::uint8_t(triangle(x)) : noise();
            px[1] = kind == Kind::kDetailed ? std::uint8_t(triangle(y)) : noise();
            px[2] = noise();
        }
    const auto crop = [&](int ox, int oy) {
        Bytes out(3 * std::size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3 * w; ++x)
                out[3 * std::size_t(y) * w + x] = big[3 * (std::size_t(y + oy) * bw + ox) + x];
        return out;
    };
    // Cropping the second view from dx further left puts the content dx further right: its pixel
    // (dx, dy) is big (m, m), which is pixel (0, 0) of the first view.
    return {crop(m, m), crop(m - dx, m - dy)};
}

Bytes uniform_image(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    Bytes out(3 * std::size_t(w) * h);
    for (std::size_t i = 0; i < out.size(); i += 3) {
        out[i] = b;
        out[i + 1] = g;
        out[i + 2] = r;
    }
    return out;
}

struct SearchResult {
    int dx, dy;
    double d;
    bool searched_all;
    std::string printed;  // the search itself says nothing
};

SearchResult run_find_motion(const Pair& pair, int w, int h, int x0, int y0, int r = 30) {
    // dx and dy go in as the start of the window and come back as the shift found.
    SearchResult res{x0, y0, 0, false, {}};
    testing::internal::CaptureStdout();
    const MotionSearch found =
        find_motion(pair.prev.data(), pair.cur.data(), w, h, r, r, res.dx, res.dy);
    res.printed = testing::internal::GetCapturedStdout();
    res.d = found.difference;
    res.searched_all = found.searched_all;
    return res;
}

TEST(FindMotion, ThumbnailExamples) {
    struct Case {
        const char* name;
        int move_x, move_y, start_x, start_y;
        int want_x, want_y;
        bool exhaustive;
    };
    // Shifts of 45 lie outside the first window of -30 to 30; its best column is then the edge at
    // 30, which sets off the full search. In the last case the best shift sits where the picture
    // clips the window, at (-250, -150), while the window's own edges are -275 and -170, so no
    // full search follows.
    const Case cases[] = {
        {"still picture", 0, 0, 0, 0, 0, 0, false},
        {"moved right 5 and down 3", 5, 3, 0, 0, 5, 3, false},
        {"moved left 12 and up 20", -12, -20, 0, 0, -12, -20, false},
        {"45 to the right: window ends on its edge", 45, 0, 0, 0, 45, 0, true},
        {"window clipped at the right end", 245, 0, 240, 0, 245, 0, false},
        {"window clipped at the top-left corner", -250, -150, -245, -140, -250, -150, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair pair = pan(500, 300, c.move_x, c.move_y, 7);
        const SearchResult r = run_find_motion(pair, 500, 300, c.start_x, c.start_y);
        EXPECT_EQ(r.dx, c.want_x);
        EXPECT_EQ(r.dy, c.want_y);
        // At the true shift the overlap holds identical bytes, so the difference is exactly 0.
        EXPECT_EQ(r.d, 0.0);
        EXPECT_EQ(r.searched_all, c.exhaustive);
        EXPECT_EQ(r.printed, "");
    }
}

TEST(FindMotion, UniformFramesGoToTheFirstShiftOfTheFullRangeAndStayThere) {
    const Bytes grey = uniform_image(500, 300, 90, 90, 90);
    const Pair pair{grey, grey};
    // Every shift ties at 0, so the window's winner is its first one, (-30, -30). That is an edge,
    // and the full search then settles on its own first shift.
    SearchResult r = run_find_motion(pair, 500, 300, 0, 0);
    EXPECT_EQ(r.dx, -250);
    EXPECT_EQ(r.dy, -150);
    EXPECT_EQ(r.d, 0.0);
    EXPECT_TRUE(r.searched_all);

    // The next window is clipped at (-250, -150), which is no edge of it.
    r = run_find_motion(pair, 500, 300, -250, -150);
    EXPECT_EQ(r.dx, -250);
    EXPECT_EQ(r.dy, -150);
    EXPECT_FALSE(r.searched_all);
}

TEST(FindMotion, UnrelatedFramesGiveTheSameShiftAndValueAsThePlainScan) {
    // Nothing matches, so hardly any shift can be dropped early: the slow path.
    const int w = 40, h = 26;
    // Different seeds make the two pictures independent; only the prev view of each pair is used.
    const Pair a = pan(w, h, 0, 0, 1, Kind::kNoise), b = pan(w, h, 0, 0, 2, Kind::kNoise);
    int rdx = 0, rdy = 0, fdx = 0, fdy = 0;
    const double want = ref_find_motion_force(a.prev, b.prev, w, h, rdx, rdy);
    const MotionSearch got = find_motion_force(a.prev.data(), b.prev.data(), w, h, fdx, fdy);
    // Exact equality is fair: both sides divide the same whole sum by the same pixel count.
    EXPECT_EQ(got.difference, want);
    EXPECT_TRUE(got.searched_all);
    EXPECT_EQ(fdx, rdx);
    EXPECT_EQ(fdy, rdy);
}

// Random sizes, shifts, windows and pictures, many of them made to tie: few
// grey levels, repeating patterns and flat frames give equal values at many
// shifts, where only the scan order decides.
TEST(FindMotion, MatchesThePlainScanOnRandomCases) {
    std::mt19937 rng(2024);
    const auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (int trial = 0; trial < 60; ++trial) {
        const int w = uniform(8, 44), h = uniform(6, 30);
        // Shifts stay within half the size, so the direct get_difference check below has an
        // overlap to measure.
        const int mx = uniform(-w / 2, w / 2), my = uniform(-h / 2, h / 2);
        Pair pair;
        switch (trial % 4) {
            case 0:
                // Trials 0, 8, 16 and so on get the detailed picture, trials 4, 12, 20 and so on
                // pure noise.
                pair =
                    pan(w, h, mx, my, unsigned(trial), trial % 8 ? Kind::kNoise : Kind::kDetailed);
                break;
            case 1:
                pair = pan(w, h, mx, my, unsigned(trial), Kind::kTwoLevels);
                break;
            // Shifts such as (0, 0), (3, 0) and (-3, 2) all give 0 here. The largest value is 80 +
            // 90 = 170, which fits a byte.
            case 2: {  // a pattern that repeats every 3 columns and 2 rows
                pair.prev = uniform_image(w, h, 0, 0, 0);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        pair.prev[3 * std::size_t(y * w + x)] =
                            std::uint8_t(40 * (x % 3) + 90 * (y % 2));
                pair.cur = pair.prev;
                break;
            }
            default:
                pair.prev = uniform_image(w, h, 10, 20, 30);
                // Only blue differs, by the same amount everywhere, so all shifts tie at one value
                // from 0 to 10.
                pair.cur = uniform_image(w, h, std::uint8_t(uniform(0, 12)), 20, 30);
                break;
        }
        const int r = uniform(0, 6);
        const int x0 = uniform(-w / 2, w / 2), y0 = uniform(-h / 2, h / 2);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(w) + "x" +
                     std::to_string(h) + " start " + std::to_string(x0) + "," + std::to_string(y0) +
                     " radius " + std::to_string(r));

        EXPECT_EQ(get_difference(pair.prev.data(), pair.cur.data(), w, h, mx, my),
                  ref_get_difference(pair.prev, pair.cur, w, h, mx, my));

        // The reference reads its start from these and overwrites them, so they need the same
        // start as the search under test.
        int rdx = x0, rdy = y0;
        const double want = ref_find_motion(pair.prev, pair.cur, w, h, r, r, rdx, rdy);
        const SearchResult got = run_find_motion(pair, w, h, x0, y0, r);
        EXPECT_EQ(got.d, want);
        EXPECT_EQ(got.dx, rdx);
        EXPECT_EQ(got.dy, rdy);
    }
}

// The search's threads never change what it finds: the same shift, ties
// settled by the lowest x then y even where the tied shifts lie in columns
// that different threads search, and the same value to the bit.
TEST(FindMotion, GivesTheSameShiftAndValueOnAnyNumberOfThreads) {
    struct Case {
        const char* name;
        Pair pair;
        int w, h, x0, y0;
    };
    const auto repeating = [](int w, int h) {  // every 3 columns and 2 rows alike
        Bytes img = uniform_image(w, h, 0, 0, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img[3 * std::size_t(y * w + x)] = std::uint8_t(40 * (x % 3) + 90 * (y % 2));
        return Pair{img, img};
    };
    const Bytes grey = uniform_image(64, 40, 90, 90, 90);
    const Case cases[] = {
        {"pan within the window", pan(500, 300, -7, 3, 11), 500, 300, -5, 2},
        {"pan past the window's edge", pan(500, 300, 45, 0, 7), 500, 300, 0, 0},
        {"flat frames: every shift ties", {grey, grey}, 64, 40, 0, 0},
        {"repeating pattern: ties three columns apart", repeating(64, 40), 64, 40, 0, 0},
        {"two-level noise", pan(64, 40, 5, -4, 3, Kind::kTwoLevels), 64, 40, 0, 0},
        {"unrelated frames",
         {pan(64, 40, 0, 0, 1, Kind::kNoise).prev, pan(64, 40, 0, 0, 2, Kind::kNoise).prev},
         64,
         40,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SearchResult> windowed, forced;
        for (int threads : {1, 2, 4, 16}) {
            tbb::global_control allow(tbb::global_control::max_allowed_parallelism, threads);
            tbb::task_arena arena(threads);
            arena.execute([&] {
                EXPECT_EQ(tbb::this_task_arena::max_concurrency(), threads);
                windowed.push_back(run_find_motion(c.pair, c.w, c.h, c.x0, c.y0));
                SearchResult f{0, 0, 0, false, {}};
                const MotionSearch found =
                    find_motion_force(c.pair.prev.data(), c.pair.cur.data(), c.w, c.h, f.dx, f.dy);
                f.d = found.difference;
                f.searched_all = found.searched_all;
                forced.push_back(f);
            });
        }
        for (std::size_t i = 1; i < windowed.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            for (const auto* runs : {&windowed, &forced}) {
                const SearchResult &one = (*runs)[0], &many = (*runs)[i];
                EXPECT_EQ(many.dx, one.dx);
                EXPECT_EQ(many.dy, one.dy);
                EXPECT_EQ(std::memcmp(&many.d, &one.d, sizeof(double)), 0)
                    << many.d << " " << one.d;
                EXPECT_EQ(many.searched_all, one.searched_all);
            }
        }
        // On small pictures, the plain scan says which shift that is.
        if (c.w <= 64) {
            int rdx = 0, rdy = 0;
            const double want = ref_find_motion_force(c.pair.prev, c.pair.cur, c.w, c.h, rdx, rdy);
            EXPECT_EQ(forced[0].dx, rdx);
            EXPECT_EQ(forced[0].dy, rdy);
            EXPECT_EQ(forced[0].d, want);
        }
    }
}

// Detailed pictures, where the bound from squares of pixels drops most
// shifts before a row is read: every size and shift that leaves squares cut
// at the edges of the overlap, on both sides, still gives the plain scan's
// shift and value.
// Pictures where the bound from squares of pixels matters: smooth ramps
// with a little noise (squares compared at a wrong place give far more than
// the best shift's small value), noise over noise (the best shift only a
// little better than the rest), unrelated pictures (no better than chance). Sizes and shifts that
// leave squares cut at the edges of the overlap, on every side, still give the plain scan's shift
// and value.
TEST(FindMotion, BoundsFromSquaresKeepThePlainScansResult) {
    struct Case {
        int w, h, move_x, move_y, start_x, start_y, radius;
    };
    // Each search starts a shift away from the motion, as the next pair of a
    // steady pan does: the bound is tight from the start.
    const Case cases[] = {
        {120, 80, 3, -2, 4, -2, 8},      {117, 83, -9, 5, -8, 5, 6}, {64, 48, 13, 11, 12, 10, 5},
        {99, 61, -21, -17, -22, -16, 4}, {48, 40, -1, -1, 0, 0, 30}, {120, 80, -5, 7, -4, 6, 3},
    };
    std::mt19937 rng(99);
    const auto noisy = [&](Bytes img, int amount) {
        for (auto& v : img)
            v = std::uint8_t(std::clamp(int(v) + int(rng() % (2 * amount + 1)) - amount, 0, 255));
        return img;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " moved " +
                     std::to_string(c.move_x) + "," + std::to_string(c.move_y));
        // Ramps in every channel: near the motion, shifts differ little.
        Pair smooth{Bytes(3 * std::size_t(c.w) * c.h), Bytes(3 * std::size_t(c.w) * c.h)};
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int k = 0; k < 2; ++k) {
                    const int u = x - k * c.move_x, v = y - k * c.move_y;
                    std::uint8_t* px =
                        &(k ? smooth.cur : smooth.prev)[3 * std::size_t(y * c.w + x)];
                    px[0] = std::uint8_t(triangle(2 * u + 600));
                    px[1] = std::uint8_t(triangle(3 * v + 600));
                    px[2] = std::uint8_t(triangle(u + 2 * v + 600));
                }
        const Pair noise = pan(c.w, c.h, c.move_x, c.move_y, 18, Kind::kNoise);
        const Pair pairs[] = {{smooth.prev, noisy(smooth.cur, 3)},
                              {noise.prev, noisy(noise.cur, 40)},
                              {noise.prev, pan(c.w, c.h, 0, 0, 19, Kind::kNoise).prev}};
        for (const Pair& pair : pairs) {
            int rdx = c.start_x, rdy = c.start_y;
            const double want =
                ref_find_motion(pair.prev, pair.cur, c.w, c.h, c.radius, c.radius, rdx, rdy);
            const SearchResult got =
                run_find_motion(pair, c.w, c.h, c.start_x, c.start_y, c.radius);
            EXPECT_EQ(got.dx, rdx);
            EXPECT_EQ(got.dy, rdy);
            EXPECT_EQ(got.d, want);
        }
    }
}

TEST(GetDifference, IsTheMeanPerPixelOverTheOverlap) {
    // 2 x 1 pictures: prev = [(0,0,0) (10,20,30)], cur = [(1,2,3) (100,0,0)].
    const Bytes prev{0, 0, 0, 10, 20, 30};
    const Bytes cur{1, 2, 3, 100, 0, 0};
    // The two pixels differ by 1 + 2 + 3 and 90 + 20 + 30, which makes a mean of 73 per pixel, not
    // per channel.
    EXPECT_EQ(get_difference(prev.data(), cur.data(), 2, 1, 0, 0), (6.0 + 90 + 20 + 30) / 2);
    EXPECT_EQ(get_difference(prev.data(), cur.data(), 2, 1, 1, 0), 100.0);  // prev(0) vs cur(1)
    // One pixel overlaps, prev(1) against cur(0), so the sum is divided by 1.
    EXPECT_EQ(get_difference(prev.data(), cur.data(), 2, 1, -1, 0), 9.0 + 18 + 27);
    // A shift as large as the width leaves no overlap.
    EXPECT_EQ(get_difference(prev.data(), cur.data(), 2, 1, 2, 0),
              std::numeric_limits<double>::infinity());
}

// The sum as its definition reads, apart from every kernel, the plain one too.
std::uint64_t reference_sad(const std::uint8_t* a, const std::uint8_t* b, int len) {
    std::uint64_t sum = 0;
    for (int i = 0; i < len; ++i)
        sum += static_cast<std::uint64_t>(std::abs(int(a[i]) - int(b[i])));
    return sum;
}

TEST(RunSad, EveryKernelAgreesWithTheDefinition) {
    std::mt19937 rng(5);
    Bytes a(2400), b(3000);
    for (auto& v : a) v = std::uint8_t(rng());
    for (auto& v : b) v = std::uint8_t(rng());
    a[7] = 255;  // the largest difference in one byte
    b[10] = 0;
    const auto kernels = run_sad_kernels();
    ASSERT_GE(kernels.size(), 1u);
    ASSERT_TRUE(kernels[0].supported) << kernels[0].name << ": the plain loops run anywhere";
    const std::size_t stride = 250;
    std::string not_run;
    for (const RunSadKernel& k : kernels) {
        if (!k.supported) {
            not_run += std::string(not_run.empty() ? "" : ", ") + k.name;
            continue;
        }
        SCOPED_TRACE(k.name);
        for (int len = 0; len <= 200; ++len)
            for (int offset : {0, 1, 7, 33}) {
                SCOPED_TRACE("len " + std::to_string(len) + " offset " + std::to_string(offset));
                const std::uint8_t* pa = a.data() + offset;
                const std::uint8_t* pb = b.data() + offset + 3;
                ASSERT_EQ(k.one(pa, pb, len), reference_sad(pa, pb, len));
                for (int rows : {1, 3, 8}) {
                    std::uint64_t got[kRunGroup] = {1, 2, 3, 4}, want[kRunGroup] = {1, 2, 3, 4};
                    k.four(pa, pb, stride, rows, len, got);
                    for (int r = 0; r < rows; ++r)
                        for (int g = 0; g < kRunGroup; ++g)
                            want[g] += reference_sad(pa + r * stride, pb + (r + g) * stride, len);
                    for (int g = 0; g < kRunGroup; ++g) ASSERT_EQ(got[g], want[g]) << "shift " << g;
                }
            }
    }
    // The 16-bit runs of the block bound, up to the largest sum of a square.
    std::vector<std::uint16_t> wa(600), wb(600);
    for (auto& v : wa) v = std::uint16_t(rng() % 16321);
    for (auto& v : wb) v = std::uint16_t(rng() % 16321);
    wa[5] = 16320;
    wb[5] = 0;
    wb[9] = 16320;
    wa[9] = 0;
    for (const RunSadKernel& k : kernels) {
        if (!k.supported) continue;
        SCOPED_TRACE(k.name);
        for (int len = 0; len <= 200; ++len)
            for (int offset : {0, 1, 5, 33}) {
                std::uint64_t want = 0;
                for (int i = 0; i < len; ++i)
                    want += std::uint64_t(std::abs(int(wa[offset + i]) - int(wb[offset + i])));
                ASSERT_EQ(k.wide(wa.data() + offset, wb.data() + offset, len), want)
                    << "len " << len << " offset " << offset;
            }
    }
    // Said, so that a run on a machine without them is not taken for a test of them.
    if (!not_run.empty()) {
        std::printf("[   NOTE   ] this processor cannot run, so this test did not check: %s\n",
                    not_run.c_str());
        RecordProperty("kernels_not_checked", not_run);
    }
}

// A picture whose every pixel tells its own coordinates.
Bytes coordinates(int w, int h) {
    // Packs 11 bits of x and 13 of y into three bytes, since one byte each cannot hold 1919 or
    // 1079. Pixel (1919, 1079) becomes 127, 191, 33.
    Bytes out(3 * std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &out[3 * (std::size_t(y) * w + x)];
            px[0] = std::uint8_t(x & 0xFF);
            px[1] = std::uint8_t((x >> 8) | ((y & 0x1F) << 3));
            px[2] = std::uint8_t(y >> 5);
        }
    return out;
}

// Undoes the packing: 127 + 7 * 256 = 1919, and 23 + 33 * 32 = 1079.
std::pair<int, int> source_of(const Bytes& img, int w, int u, int v) {
    const std::uint8_t* px = &img[3 * (std::size_t(v) * w + u)];
    return {px[0] | ((px[1] & 7) << 8), (px[1] >> 3) | (px[2] << 5)};
}

TEST(ResampleImage, MapsCornersOntoCornersAndTruncatesInBetween) {
    const Bytes src = coordinates(1920, 1080);
    Bytes thumb(3 * 500 * 300);
    resample_image(src.data(), 1920, 1080, thumb.data(), 500, 300);
    EXPECT_EQ(source_of(thumb, 500, 0, 0), std::make_pair(0, 0));
    EXPECT_EQ(source_of(thumb, 500, 499, 299), std::make_pair(1919, 1079));
    EXPECT_EQ(source_of(thumb, 500, 499, 0), std::make_pair(1919, 0));
    EXPECT_EQ(source_of(thumb, 500, 0, 299), std::make_pair(0, 1079));
    // The exact positions are about 3.85 and 3.61, so rounding to the nearest pixel would give 4.
    EXPECT_EQ(source_of(thumb, 500, 1, 1), std::make_pair(3, 3));  // 1919/499, 1079/299
    // The product is taken before the division: 250 * 1919 / 499 is 961, while dividing first
    // would give 750.
    EXPECT_EQ(source_of(thumb, 500, 250, 150), std::make_pair(250 * 1919 / 499, 150 * 1079 / 299));
}

TEST(ResampleImage, EnlargesBySampleRepetition) {
    const Bytes src = coordinates(3, 2);
    Bytes dst(3 * 7 * 4);
    resample_image(src.data(), 3, 2, dst.data(), 7, 4);
    // Only the last column and row reach the last source pixel, as truncation holds each earlier
    // sample back.
    const int want_x[7] = {0, 0, 0, 1, 1, 1, 2};  // u * 2 / 6
    const int want_y[4] = {0, 0, 0, 1};           // v * 1 / 3
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 7; ++u)
            EXPECT_EQ(source_of(dst, 7, u, v), std::make_pair(want_x[u], want_y[v]))
                << u << "," << v;
}

}  // namespace
}  // namespace tweenix
