#include "video/video_out.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "video/codec.h"

namespace video {
namespace {

// Frames reach the file in order, none lost, each as it was when appended
// (the caller reuses one buffer, as the engine does with its canvas).
TEST(VideoOut, StoresEveryFrameInOrderAsAppended) {
    testkit::TempDir dir;
    const std::string path = dir / "out.mkv";
    {
        VideoOut out;
        ASSERT_TRUE(out.open(path, fourcc_value("FFV1"), 25, cv::Size(64, 48)));
        cv::Mat canvas;
        for (int i = 0; i < 40; ++i) {
            testkit::index_frame(i, 64, 48).copyTo(canvas);
            out.append(canvas);
            canvas.setTo(cv::Scalar(0, 0, 0));
        }
    }  // the destructor finishes the file
    const auto frames = testkit::read_all_frames(path);
    ASSERT_EQ(frames.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(testkit::read_index(frames[i], cv::Rect(0, 0, 64, 48)), i) << i;
}

TEST(VideoOut, ReportsAWriterThatCannotOpen) {
    testkit::TempDir dir;
    VideoOut out;
    EXPECT_FALSE(out.open(dir / "missing/out.mkv", fourcc_value("FFV1"), 25, cv::Size(64, 48)));
    EXPECT_FALSE(out.open(dir / "out.mkv", fourcc_value("zzzz"), 25, cv::Size(64, 48)));
    out.append(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)));  // ignored, no crash
    out.release();
}

}  // namespace
}  // namespace video
