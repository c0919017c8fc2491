#include "video/written_video.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/videoio.hpp>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace video {
namespace {

TEST(CheckVideo, CountsPacketsAndMovesTheIndexToTheFront) {
    testkit::TempDir dir;
    const std::string mp4 = dir / "in.mp4";
    {
        cv::VideoWriter w(mp4, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25,
                          cv::Size(64, 48));
        ASSERT_TRUE(w.isOpened());
        for (int i = 0; i < 12; ++i) w << testkit::index_frame(i, 64, 48);
    }
    const std::string front = dir / "front.mp4";
    const VideoCheck check = check_video(mp4, front);
    EXPECT_EQ(check.packets, 12);
    ASSERT_TRUE(check.copied);
    const std::string bytes = testkit::read_file(front), plain = testkit::read_file(mp4);
    for (const std::string* b : {&bytes, &plain}) {
        ASSERT_NE(b->find("moov"), std::string::npos);
        ASSERT_NE(b->find("mdat"), std::string::npos);
    }
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    EXPECT_GT(plain.find("moov"), plain.find("mdat"));
    const auto frames = testkit::read_all_frames(front);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(testkit::read_index(frames[11], cv::Rect(0, 0, 64, 48)), 11);

    // Cut short, as on a full disk: the index at the end is gone.
    fs::resize_file(mp4, fs::file_size(mp4) / 2);
    EXPECT_EQ(check_video(mp4).packets, -1);

    const std::string avi = dir / "in.avi";
    testkit::write_index_video(avi, 30, 64, 48, 25, "MJPG");
    EXPECT_EQ(check_video(avi).packets, 30);
    fs::resize_file(avi, fs::file_size(avi) / 2);
    EXPECT_LT(check_video(avi).packets, 30);
    EXPECT_TRUE(index_can_move("a/b.MP4"));
    EXPECT_FALSE(index_can_move("b.mkv"));
}

}  // namespace
}  // namespace video
