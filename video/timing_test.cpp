#include "video/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace video {
namespace {

TEST(Timing, NumbersTimestampsToTheNearestFrame) {
    struct Case {
        int64_t ts, origin;
        double tick, fps;
        int64_t number;
    };
    const Case cases[] = {
        {0, 0, 1 / 12800.0, 25, 0},
        {512, 0, 1 / 12800.0, 25, 1},
        {1024 + 3 * 512, 1024, 1 / 12800.0, 25, 3},  // counted from the first picture
        {255, 0, 1 / 12800.0, 25, 0},
        {256, 0, 1 / 12800.0, 25, 1},  // halves go up
        {-512, 0, 1 / 12800.0, 25, -1},
        {7, 0, 1 / 15.0, 15, 7},
        {100, 0, 0.001, 1000, 100},
        {3000, 0, 0.001, 10, 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_number(c.ts, c.origin, c.tick, c.fps), c.number) << c.ts;
    // Millisecond timestamps at 29.97 frames a second are up to half a
    // millisecond off; every frame still gets its own number.
    const double fps = 30000.0 / 1001.0;
    for (int64_t k = 0; k < 200000; k += 7)
        ASSERT_EQ(frame_number(std::llround(k * 1001.0 / 30.0), 0, 0.001, fps), k) << k;
}

TEST(Timing, TheRateOfTimestampsIsTheOneThatRoundedToThem) {
    auto ms = [](double fps, int n) {
        std::vector<int64_t> t;
        for (int k = 0; k < n; ++k) t.push_back(std::llround(k * 1000.0 / fps));
        return t;
    };
    struct Case {
        std::vector<int64_t> times;
        double hint, rate;
    };
    const Case cases[] = {
        {ms(30, 30), 0, 30},                           // 29.99 measured
        {ms(30000.0 / 1001, 300), 0, 30000.0 / 1001},  // not 30
        {ms(12.5, 20), 12.5, 12.5},                    // the hint, though no usual rate
        {ms(12.5, 20), 0, 12.5},                       // the mean, exactly
        {{0, 67, 33, 100, 133}, 0, 30},                // in decoding order
        {{0, 10, 50, 60, 110}, 0, 1000 / 27.0},        // variable: the mean slope
        {{0, 33}, 0, 30},
        {{0}, 30, 0},
        {{40, 40}, 30, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(rate_of_timestamps(c.times, 0.001, c.hint), c.rate, 1e-9)
            << c.times.size() << " times, hint " << c.hint;
    // Soft telecine in 90 kHz: pictures of 3 fields and of 2 in turn.
    std::vector<int64_t> pulldown;
    for (int k = 0; k < 48; ++k) pulldown.push_back(k / 2 * 7507 + (k % 2) * 4504);
    EXPECT_NEAR(rate_of_timestamps(pulldown, 1 / 90000.0, 0), 24000.0 / 1001, 1e-9);
}

TEST(Timing, APictureLastsAtLeastOneFrame) {
    EXPECT_EQ(frames_lasting(0, 1 / 12800.0, 25), 1);  // unknown
    EXPECT_EQ(frames_lasting(512, 1 / 12800.0, 25), 1);
    EXPECT_EQ(frames_lasting(1024, 1 / 12800.0, 25), 2);
    EXPECT_EQ(frames_lasting(1, 1 / 12800.0, 25), 1);
    EXPECT_EQ(frames_lasting(200, 0.001, 10), 2);
}

TEST(Timing, TheLastPictureStaysToTheStreamsEndOnlyWhenTheFileIsWhole) {
    struct Case {
        StreamEnd end;
        std::optional<int64_t> hold;
    };
    const Case cases[] = {
        {{std::nullopt, 444, true}, std::nullopt},  // no picture at all
        {{300, 300, true}, 300},
        {{68, 444, true}, 444},    // empty entries after the last picture
        {{150, 300, false}, 150},  // cut off: nothing after its last picture
        {{150, std::nullopt, true}, 150},
        {{310, 300, true}, 310},  // never shortened
    };
    for (const auto& c : cases) EXPECT_EQ(hold_until(c.end), c.hold);
}

TEST(Timing, APictureIsOnScreenFromItsNumberToTheNext) {
    struct Case {
        int64_t current;
        std::optional<int64_t> next, hold;
        int64_t f;
        bool shown;
    };
    const Case cases[] = {
        {10, 11, {}, 10, true},   {10, 11, {}, 11, false},
        {10, 11, {}, 9, false},   {10, 40, {}, 39, true},   // a gap: the picture before stays
        {10, {}, 11, 10, true},   {10, {}, 11, 11, false},  // the end
        {10, {}, 444, 443, true}, {10, {}, {}, 10, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(on_screen(c.current, c.next, c.hold, c.f), c.shown) << c.current << " " << c.f;
}

}  // namespace
}  // namespace video
