/*
 * Checks the scene-cut helpers directly, without video files: the threshold test at and around its
 * limits, the choice of the copied frame for even and odd ratios, and the exact text of the
 * printed line.
 */
#include "tools/tweenix/scene_cut.h"

#include <gtest/gtest.h>

namespace tweenix {
namespace {

TEST(SceneCut, APairIsACutOnlyAboveAGivenThreshold) {
    struct Case {
        double d, threshold;
        bool cut;
    } cases[] = {
        {0, 0, false},   {765, 0, false},   {60, 60, false}, {60.001, 60, true},
        {250, 40, true}, {12.5, 40, false}, {0, 0.5, false}, {765, 764.9, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_scene_cut(c.d, c.threshold), c.cut) << c.d << " against " << c.threshold;
}

TEST(SceneCut, InbetweenFramesCopyTheNearerSourceFrame) {
    // The two pictures own separate buffers, so comparing data pointers shows which one cut_frame
    // returned, and that it returned a reference to it and not a copy.
    const cv::Mat previous(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat current(2, 2, CV_8UC3, cv::Scalar(4, 5, 6));
    struct Case {
        int j, ratio;
        bool current;
    } cases[] = {
        {1, 2, true},  // the middle counts as nearer to the current frame
        {1, 3, false}, {2, 3, true},   {1, 4, false}, {2, 4, true},
        {3, 4, true},  {4, 10, false}, {5, 10, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_frame(previous, current, c.j, c.ratio).data,
                  (c.current ? current : previous).data)
            << c.j << " of " << c.ratio;
}

TEST(SceneCut, Line) {
    EXPECT_EQ(cut_line(251), "SceneCut:\tframe=251\n");
}

}  // namespace
}  // namespace tweenix
