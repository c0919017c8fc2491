/*
 * Checks, pixel by pixel, how two frames are shifted and layered into a frame between them. The
 * test pictures carry their frame and coordinates in every pixel, so a pixel taken from the wrong
 * place shows up as a wrong value. One test covers the bare shifted copy. Another compares
 * make_inbetween_frame with a slow model, layered, which gets its shifts from a hand-written table
 * instead of computing them. The last covers a motion of zero.
 */
#include "tools/tweenix/inbetween.h"

#include <gtest/gtest.h>

#include <string>

namespace tweenix {
namespace {

// Every pixel names its frame (0 previous, 1 current) and its coordinates.
cv::Mat tagged(int w, int h, int frame) {
    // Coordinates are stored in bytes, so a picture may be at most 256 pixels each way; the
    // largest here is 64 x 48.
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 100 + frame);
    return m;
}

TEST(CopyShifted, MovesTheOverlapAndLeavesTheRest) {
    struct Case {
        int sx, sy;
    };
    const int w = 6, h = 4;
    for (const Case c : {Case{0, 0}, Case{2, 1}, Case{-3, 2}, Case{5, -3}, Case{6, 0}, Case{0, -4},
                         Case{-100, 100}}) {
        SCOPED_TRACE(std::to_string(c.sx) + "," + std::to_string(c.sy));
        const cv::Mat src = tagged(w, h, 1);
        // The filler 7 cannot come from src, whose third channel is 101, so untouched pixels
        // differ from copied ones.
        cv::Mat dst(h, w, CV_8UC3, cv::Scalar(7, 7, 7));
        copy_shifted(dst.data, src.data, w, h, c.sx, c.sy);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // With shift (5, -3) only dst (5, 0) is covered, from src (0, 3). With (6, 0) or
                // (0, -4) nothing is, and dst must stay all filler.
                const int fx = x - c.sx, fy = y - c.sy;
                const bool covered = fx >= 0 && fx < w && fy >= 0 && fy < h;
                const cv::Vec3b want = covered ? src.at<cv::Vec3b>(fy, fx) : cv::Vec3b(7, 7, 7);
                EXPECT_EQ(dst.at<cv::Vec3b>(y, x), want) << x << "," << y;
            }
    }
}

// The frame as the layers describe it, pixel by pixel: the nearer frame moved,
// else the farther frame moved, else the nearer frame where it stands.
cv::Mat layered(const cv::Mat& prev, const cv::Mat& cur, int ax, int ay, int bx, int by,
                bool prev_nearer) {
    const cv::Mat& near = prev_nearer ? prev : cur;
    const cv::Mat& far = prev_nearer ? cur : prev;
    const int nx = prev_nearer ? ax : bx, ny = prev_nearer ? ay : by;
    const int fx = prev_nearer ? bx : ax, fy = prev_nearer ? by : ay;
    cv::Mat out(prev.size(), CV_8UC3);
    const auto inside = [&](int x, int y) {
        return x >= 0 && x < prev.cols && y >= 0 && y < prev.rows;
    };
    for (int y = 0; y < prev.rows; ++y)
        for (int x = 0; x < prev.cols; ++x) {
            cv::Vec3b& o = out.at<cv::Vec3b>(y, x);
            if (inside(x - nx, y - ny))
                o = near.at<cv::Vec3b>(y - ny, x - nx);
            else if (inside(x - fx, y - fy))
                o = far.at<cv::Vec3b>(y - fy, x - fx);
            else
                o = near.at<cv::Vec3b>(y, x);
        }
    return out;
}

TEST(MakeInbetweenFrame, LayersBothFramesMovedByTheirShareOfTheMotion) {
    struct Case {
        int ratio, j, DX, DY;
        int ax, ay, bx, by;  // shifts of the previous and the current frame
        bool prev_nearer;
    };
    // The previous frame moves by motion * j / ratio and the current one by motion * (j - ratio) /
    // ratio, both cut toward zero: 38 at step 1 of 3 gives 12 and -25.
    const Case cases[] = {
        {3, 1, 38, -25, 12, -8, -25, 16, true},  // worked example
        {3, 2, 38, -25, 25, -16, -12, 8, false},
        {3, 1, -38, 25, -12, 8, 25, -16, true},  // negative motion
        {3, 2, -38, 25, -25, 16, 12, -8, false},
        {2, 1, 7, 0, 3, 0, -3, 0, false},  // the middle frame lies on the current one
        {2, 1, -7, 5, -3, 2, 3, -2, false},
        {4, 1, 10, 20, 2, 5, -7, -15, true},
        {4, 3, 10, 20, 7, 15, -2, -5, false},
        {2, 1, 500, 0, 250, 0, -250, 0, false},  // both moved right out of the frame
        {3, 1, 0, 90, 0, 30, 0, -60, true},      // the current frame moved out entirely
    };
    const int w = 64, h = 48;
    const cv::Mat prev = tagged(w, h, 0), cur = tagged(w, h, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE("ratio " + std::to_string(c.ratio) + " j " + std::to_string(c.j) + " motion " +
                     std::to_string(c.DX) + "," + std::to_string(c.DY));
        cv::Mat work;
        make_inbetween_frame(prev, cur, c.DX, c.DY, c.j, c.ratio, work);
        const cv::Mat want = layered(prev, cur, c.ax, c.ay, c.bx, c.by, c.prev_nearer);
        // The size is asserted first because cv::norm throws on pictures of different sizes.
        ASSERT_EQ(work.size(), prev.size());
        EXPECT_EQ(cv::norm(work, want, cv::NORM_INF), 0.0);
    }
}

TEST(MakeInbetweenFrame, WithoutMotionCopiesTheNearerFrame) {
    const cv::Mat prev = tagged(16, 8, 0), cur = tagged(16, 8, 1);
    cv::Mat work;
    // Of 5 steps, 1 and 2 are nearer the previous frame, 3 and 4 nearer the current one.
    for (int j = 1; j < 5; ++j) {
        make_inbetween_frame(prev, cur, 0, 0, j, 5, work);
        EXPECT_EQ(cv::norm(work, j < 2.5 ? prev : cur, cv::NORM_INF), 0.0) << "j " << j;
    }
    // Half way is a tie, and it goes to the current frame.
    make_inbetween_frame(prev, cur, 0, 0, 1, 2, work);
    EXPECT_EQ(cv::norm(work, cur, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace tweenix
