/*
 * Tests the parts of the driver that need no video: reading option words, refusing bad options and
 * source facts, and turning times into a frame range. The refusal tests compare whole messages
 * where they can, through a helper that turns an exception into text. The range test walks a table
 * whose rows each give the inputs and the two frames expected.
 */
#include "tools/tweenix/driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "platform/error.h"

namespace tweenix {
namespace {

// Numbers are read up to the first character that does not fit, so 640px gives 640.
TEST(ParseOptions, ReadsEveryKeyLikeAtoiAndAtof) {
    const Options o = parse_options({"width=640px", "height=360", "begin_time=1.5", "end_time=4",
                                     "fourcc=MJPG", "fps=29.97", "ratio=5"});
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 360);
    EXPECT_EQ(o.begin_time, 1.5);
    EXPECT_EQ(o.end_time, 4.0);
    EXPECT_EQ(o.fourcc, "MJPG");
    EXPECT_EQ(o.fps, 29.97);
    EXPECT_EQ(o.ratio, 5);
    EXPECT_EQ(o.scene_cut, 0.0);
    EXPECT_EQ(parse_options({"scene_cut=60.5"}).scene_cut, 60.5);
    // The later word wins and off reads as 0, which switches cut detection off again.
    EXPECT_EQ(parse_options({"scene_cut=60", "scene_cut=off"}).scene_cut, 0.0);
    EXPECT_TRUE(parse_options({"faststart=1"}).faststart);
    // 0x is read as 0 followed by ignored text, hence false.
    EXPECT_FALSE(parse_options({"faststart=1", "faststart=0x"}).faststart);
}

TEST(ParseOptions, KeepsDefaultsIgnoresStrangersAndLetsTheLastWordWin) {
    // None of these matches a key: one has no equals sign and no known name, one differs in case,
    // and two lack the sign right after the name.
    const Options d = parse_options({"verbose", "Width=3", "ratio", "fps 25"});
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.height, 0);
    EXPECT_EQ(d.begin_time, 0.0);
    EXPECT_EQ(d.end_time, 0.0);
    EXPECT_EQ(d.fourcc, "DIVX");
    EXPECT_EQ(d.fps, 0.0);
    EXPECT_EQ(d.ratio, 2);

    const Options o = parse_options({"ratio=3", "fourcc=XVID", "ratio=abc", "fourcc=H264"});
    // The last word counts even when it is no number: neither the earlier 3 nor the default 2
    // survives.
    EXPECT_EQ(o.ratio, 0);
    EXPECT_EQ(o.fourcc, "H264");
    // Values beyond int are clamped to its limits instead of wrapping.
    EXPECT_EQ(parse_options({"width=99999999999"}).width, INT_MAX);
    EXPECT_EQ(parse_options({"height=-99999999999"}).height, INT_MIN);
}

// The message an option or source is refused with, or "(accepted)".
template <class Check>
std::string refusal(Check check) {
    try {
        check();
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), 1);
        return e.what();
    }
    return "(accepted)";
}

TEST(CheckOptions, RefusesUnusableFourccAndNegativeSizes) {
    // Each case changes one field of otherwise default options, so the message can only come from
    // that field.
    const auto check = [](auto change) {
        Options o;
        change(o);
        return refusal([&] { check_options(o); });
    };
    // One character over the limit; the case with 99 below is the longest accepted.
    const std::string long_text(100, 'X');
    EXPECT_EQ(check([](Options&) {}), "(accepted)");
    EXPECT_EQ(check([](Options& o) { o.fourcc = "MJP"; }),
              "Invalid fourcc \"MJP\": it must have 4 to 99 characters!");
    EXPECT_EQ(check([](Options& o) { o.fourcc = std::string(99, 'X'); }), "(accepted)");
    EXPECT_EQ(check([&](Options& o) { o.fourcc = long_text; }),
              "Invalid fourcc \"" + long_text + "\": it must have 4 to 99 characters!");
    EXPECT_EQ(check([](Options& o) { o.width = -1; }), "Invalid width -1: it is negative!");
    EXPECT_EQ(check([](Options& o) { o.height = -20; }), "Invalid height -20: it is negative!");
    EXPECT_EQ(check([](Options& o) { o.scene_cut = 40.5; }), "(accepted)");
    EXPECT_EQ(check([](Options& o) { o.scene_cut = -2.5; }),
              "Invalid scene_cut -2.5: it is negative!");
    EXPECT_EQ(check([](Options& o) { o.scene_cut = std::nan(""); }),
              "Invalid scene_cut nan: it is not a number!");
}

TEST(CheckSource, RefusesEmptyOrRatelessSources) {
    const auto check = [](SourceInfo s) { return refusal([&] { check_source("a.mp4", s); }); };
    EXPECT_EQ(check({64, 48, 25.0, 10}), "(accepted)");
    EXPECT_EQ(check({64, 48, 25.0, 0}), "Input file a.mp4 reports 0 frames!");
    EXPECT_EQ(check({64, 48, 25.0, -1}), "Input file a.mp4 reports -1 frames!");
    EXPECT_EQ(check({64, 48, 0.0, 10}), "Input file a.mp4 reports a frame rate of 0.000000!");
    // Only the refusal is checked here, not its wording.
    EXPECT_NE(check({64, 48, std::nan(""), 10}), "(accepted)");
    EXPECT_EQ(check({0, 0, 25.0, 10}), "Input file a.mp4 reports a frame size of 0x0!");
}

TEST(ComputeFrameRange, FollowsTheClampingRules) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows below are filled by position: both times, rate and frame count go in, then the two
    // frames expected.
    struct Case {
        double begin_time, end_time, fps;
        int frame_count;
        int begin, end;
    };
    const Case cases[] = {
        {0, 0, 30, 301, 0, 300},       // whole source
        {10, 25, 25, 1000, 250, 625},  // 10 s to 25 s
        {100, 0, 25, 50, 49, 49},      // begin beyond the end: the last frame alone
        {1, 0.5, 10, 50, 10, 10},      // end before begin
        {1, 0.09, 10, 50, 10, 49},     // end in frame 0: up to the last
        {1, -0.09, 10, 50, 10, 49},    // truncated toward zero: frame 0 as well
        {1, -5, 10, 50, 10, 10},       // negative end: below begin
        {-3, 2, 10, 50, 0, 20},        // negative begin
        {0.99, 2.19, 10, 50, 9, 21},   // truncation of both
        {1, 100, 10, 50, 10, 49},      // end beyond the end
        {1e300, 0, 10, 50, 49, 49},    // far beyond int
        {-1e300, 1e300, 10, 50, 0, 49},
        {2, -1e300, 10, 50, 20, 20},
        {inf, inf, 10, 50, 49, 49},
        {std::nan(""), std::nan(""), 10, 50, 0, 49},  // no number reads as 0
        {0, 0, 10, 1, 0, 0},                          // a single frame
    };
    for (const Case& c : cases) {
        const FrameRange r = compute_frame_range(c.begin_time, c.end_time, c.fps, c.frame_count);
        // The times are printed on failure, since the line number is the same for every row.
        EXPECT_EQ(r.begin, c.begin) << c.begin_time << " " << c.end_time;
        EXPECT_EQ(r.end, c.end) << c.begin_time << " " << c.end_time;
    }
}

}  // namespace
}  // namespace tweenix
