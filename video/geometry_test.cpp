/*
 * Checks the orientation and size arithmetic against results obtained another way: matrices built
 * by libavutil, pictures turned by OpenCV, and sizes worked out by hand. Orientations are tested
 * from matrix to description and back, then put through sample_oriented to see that the pixels
 * land where the description says.
 */
#include "video/geometry.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

#include <opencv2/core.hpp>

#include "video/sampling.h"

namespace video {
namespace {

// Matrices as files carry them. A picture is shown turned clockwise by minus
// av_display_rotation_get's angle; this FFmpeg's av_display_rotation_set(a)
// gives a matrix whose get is -a, so it reads "a degrees clockwise".
struct MatrixCase {
    double av_angle;
    bool hflip, vflip;
    int clockwise;
    bool mirror;
};

TEST(Geometry, ReadsEveryQuarterTurnAndMirrorFromTheDisplayMatrix) {
    // A vertical flip alone reads as 180 degrees plus a mirror, since the mirror is defined left
    // to right. Flipping both ways after a half turn cancels it, giving 0. The 89.6 degree case
    // checks rounding to the nearest quarter turn.
    const MatrixCase cases[] = {
        {0, false, false, 0, false},     {90, false, false, 90, false},
        {-90, false, false, 270, false}, {180, false, false, 180, false},
        {270, false, false, 270, false}, {0, true, false, 0, true},
        {0, false, true, 180, true},     {90, true, false, 90, true},
        {-90, true, false, 270, true},   {180, true, true, 0, false},
        {89.6, false, false, 90, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.av_angle << " h" << c.hflip << " v" << c.vflip);
        int32_t m[9];
        av_display_rotation_set(m, c.av_angle);
        av_display_matrix_flip(m, c.hflip, c.vflip);
        const Orientation o = orientation_from_matrix(m);
        EXPECT_EQ(clockwise_degrees(o), c.clockwise);
        EXPECT_EQ(mirrored(o), c.mirror);
        // The way back: the turn and mirror just read must rebuild the same orientation, so the
        // two functions cannot drift apart.
        EXPECT_EQ(orientation_from_turn(c.clockwise, c.mirror), o);
    }
    EXPECT_TRUE(orientation_from_matrix(nullptr).upright());
    // An all-zero matrix has no direction for either axis and counts as degenerate.
    const int32_t zero[9] = {};
    EXPECT_TRUE(orientation_from_matrix(zero).upright());
}

// The sampling follows the orientation exactly as OpenCV's own turns and flips
// do, on a picture with no symmetry.
TEST(Geometry, SamplingATurnedPictureAtFullSizeTurnsIt) {
    // The first two channels encode x and y, at most 160 and 180, so each pixel is unique and one
    // that lands in the wrong place shows up.
    cv::Mat stored(3, 5, CV_8UC3);
    for (int y = 0; y < stored.rows; ++y)
        for (int x = 0; x < stored.cols; ++x)
            stored.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 40, y * 90, (x + y) % 3 * 100);
    struct Case {
        int clockwise;
        bool mirror;
        cv::Mat expected;
    };
    cv::Mat cw, ccw, half, mirror;
    cv::rotate(stored, cw, cv::ROTATE_90_CLOCKWISE);
    cv::rotate(stored, ccw, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::rotate(stored, half, cv::ROTATE_180);
    cv::flip(stored, mirror, 1);
    cv::Mat cw_mirror;
    // The flip is applied after the turn because the mirror acts on the picture as shown; flipping
    // first would give a different result for a quarter turn.
    cv::flip(cw, cw_mirror, 1);
    const Case cases[] = {{0, false, stored}, {90, false, cw},   {270, false, ccw},
                          {180, false, half}, {0, true, mirror}, {90, true, cw_mirror}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clockwise << " mirrored " << c.mirror);
        const Orientation o = orientation_from_turn(c.clockwise, c.mirror);
        const Size s = turned_size({stored.cols, stored.rows}, o);
        cv::Mat out(s.height, s.width, CV_8UC3);
        sample_oriented(
            stored.cols, stored.rows, o, s.width, s.height,
            [&](int64_t q) { return stored.ptr<uint8_t>(static_cast<int>(q)); }, out.data,
            out.step);
        // An assertion that stops the test, since cv::norm throws on pictures of different sizes.
        // A NORM_INF of 0 means that no channel of any pixel differs.
        ASSERT_EQ(out.size(), c.expected.size());
        EXPECT_EQ(cv::norm(out, c.expected, cv::NORM_INF), 0);
    }
}

TEST(Geometry, DisplaySizeStretchesByThePixelAspectThenTurns) {
    const Orientation up{}, quarter = orientation_from_turn(90);
    // 720 * 16 / 11 is 1047.27, rounded to 1047. In the quarter-turn case the stretch still
    // applies to the stored width, so 1047 ends up as the height.
    EXPECT_EQ(display_size({720, 576}, 16, 11, up), (Size{1047, 576}));
    EXPECT_EQ(display_size({720, 576}, 16, 11, quarter), (Size{576, 1047}));
    EXPECT_EQ(display_size({720, 480}, 8, 9, up), (Size{640, 480}));
    EXPECT_EQ(display_size({640, 360}, 1, 1, quarter), (Size{360, 640}));
    EXPECT_EQ(display_size({640, 360}, 0, 1, up), (Size{640, 360}));  // unknown: square
    EXPECT_EQ(turned_size({640, 360}, quarter), (Size{360, 640}));
}

}  // namespace
}  // namespace video
