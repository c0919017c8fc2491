/*
 * Checks scan_keyframes on small generated videos and on paths that hold no video.
 */
#include "keyframes.h"

#include <gtest/gtest.h>

#include "testkit.h"

namespace {

TEST(Keyframes, FoundWhereTheEncoderPutThem) {
    testkit::TempDir dir;
    const std::string h264 = dir / "gop.mp4", mjpeg = dir / "intra.avi";
    // 130 frames with a key every 50 give 0, 50 and 100.
    testkit::write_index_video_h264(h264, 130, 64, 48, 25, 50);  // B-frames too
    testkit::write_index_video(mjpeg, 12, 64, 48, 25, "MJPG");
    EXPECT_EQ(scan_keyframes(h264), (std::vector<int32_t>{0, 50, 100}));
    EXPECT_EQ(scan_keyframes(mjpeg), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(scan_keyframes(dir / "missing.mp4").empty());
    // A folder exists but cannot be opened as video.
    EXPECT_TRUE(scan_keyframes(dir.path().string()).empty());
}

}  // namespace
