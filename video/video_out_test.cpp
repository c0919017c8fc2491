#include "video/video_out.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testkit/testkit.h"

namespace video {
namespace {

OpenOutput out_test_target(const platform::AtomicFile& f) {
    return {f.fd(), f.temp_path(), f.path()};
}

// Frames reach the file in order, none lost, each as it was when appended
// (the caller reuses one buffer, as the engine does with its canvas).
TEST(VideoOut, StoresEveryFrameInOrderAsAppended) {
    testkit::TempDir dir;
    const std::string path = dir / "out.mkv";
    {
        platform::AtomicFile file = platform::AtomicFile::create(path).value();
        VideoOut out;
        ASSERT_TRUE(out.open(out_test_target(file), {"FFV1"}, 25, cv::Size(64, 48)));
        cv::Mat canvas;
        for (int i = 0; i < 40; ++i) {
            testkit::index_frame(i, 64, 48).copyTo(canvas);
            out.append(canvas);
            canvas.setTo(cv::Scalar(0, 0, 0));
        }
        out.release();
        file.commit();
    }
    const auto frames = testkit::read_all_frames(path);
    ASSERT_EQ(frames.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(testkit::read_index(frames[i], cv::Rect(0, 0, 64, 48)), i) << i;
}

// The reason comes with the failure, for the first code asked for; the later
// codes are tried in turn.
TEST(VideoOut, ReportsAWriterThatCannotOpen) {
    testkit::TempDir dir;
    VideoOut out;
    platform::AtomicFile unknown = platform::AtomicFile::create(dir / "out.zzz").value();
    const platform::Result<void> container =
        out.open(out_test_target(unknown), {"FFV1"}, 25, cv::Size(64, 48));
    ASSERT_FALSE(container);
    EXPECT_EQ(container.problem().reason, "FFmpeg knows no container for the extension .zzz");
    platform::AtomicFile file = platform::AtomicFile::create(dir / "out.mkv").value();
    const platform::Result<void> code =
        out.open(out_test_target(file), {"zzzz", "yyyy"}, 25, cv::Size(64, 48));
    ASSERT_FALSE(code);
    EXPECT_EQ(code.problem().reason.rfind("fourcc=zzzz names no codec FFmpeg knows; this build "
                                          "writes matroska with fourcc=",
                                          0),
              0u)
        << code.problem().reason;
    out.append(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)));  // ignored, no crash
    EXPECT_TRUE(out.open(out_test_target(file), {"zzzz", "FFV1"}, 25, cv::Size(64, 48)));
    out.release();
}

}  // namespace
}  // namespace video
