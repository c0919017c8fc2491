/*
 * Runs FrameReader and OpenCV's FFmpeg capture side by side over small generated videos and
 * requires the same frames, sizes and pixels from both. The videos are made once for the whole
 * suite and differ in codec, chroma layout, picture size and rotation, so that both the paired-row
 * and the whole-frame conversions are used. The capture's full frame is sampled by the test kit
 * before it is compared with the reader's picture. Both sides have to be moved in step, since a
 * comparison makes sense only at the same position.
 */
#include "frame_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// Size and type are compared first because cv::norm needs them to be equal.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class FrameReaderTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        const auto ff = [](const std::string& args) {
            const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args;
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        };
        h264_ = *dir_ / "gop50.mp4";
        testkit::write_index_video_h264(h264_, 300, 160, 96, 25, 50);
        // Odd-sized picture inside a larger coded one.
        odd_ = *dir_ / "odd.mp4";
        // B-frames make the decoding order differ from the display order, which puts the
        // timestamps to the test.
        ff("-f lavfi -i testsrc2=size=102x74:rate=25 -frames:v 90 -c:v libx264 -preset ultrafast "
           "-bf 2 -g 30 -pix_fmt yuv420p '" +
           odd_ + "'");
        // Full-range JPEG pictures and a chroma layout that is not halved.
        mjpeg_ = *dir_ / "mjpeg.avi";
        ff("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 60 -c:v mjpeg -pix_fmt yuvj422p '" +
           mjpeg_ + "'");
        // OpenCV's own FFV1 writer stores BGRA: frames are converted whole.
        ffv1_ = *dir_ / "ffv1.avi";
        testkit::write_index_video(ffv1_, 60, 128, 72, 25);
        rotated_ = *dir_ / "rotated.mp4";
        // The stream is copied without encoding it again, so the rotation is what sets this file
        // apart from h264_.
        ff("-i '" + h264_ + "' -c copy -metadata:s:v:0 rotate=90 '" + rotated_ + "'");
    }
    static void TearDownTestSuite() { delete dir_; }

    static testkit::TempDir* dir_;
    static std::string h264_, odd_, mjpeg_, ffv1_, rotated_;
};

testkit::TempDir* FrameReaderTest::dir_ = nullptr;
std::string FrameReaderTest::h264_, FrameReaderTest::odd_, FrameReaderTest::mjpeg_,
    FrameReaderTest::ffv1_, FrameReaderTest::rotated_;

// After each seek, and reading on from it, the reader must give exactly the
// frames a capture gives, sampled; at the end, no frame where it gives none.
TEST_F(FrameReaderTest, GivesTheCapturesFramesAfterEverySeek) {
    struct Case {
        std::string path;
        std::vector<int64_t> seeks;
        bool rows;  // whether two-row conversion applies
    };
    // The seeks cover the start, both sides of keyframes, the last frames and positions past the
    // end. The H.264 lists then finish with a jump back, to show that the reader recovers after
    // running out of frames.
    const Case cases[] = {
        {h264_, {0, 1, 2, 17, 49, 50, 51, 120, 249, 298, 299, 300, 340, 3}, true},
        {odd_, {0, 1, 29, 30, 31, 60, 88, 89, 90, 45}, true},
        {mjpeg_, {0, 1, 7, 58, 59, 60}, true},
        {ffv1_, {0, 1, 5, 59, 60}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cv::VideoCapture cap(c.path, cv::CAP_FFMPEG);
        FrameReader reader;
        ASSERT_TRUE(cap.isOpened());
        ASSERT_TRUE(reader.open(c.path));
        const cv::Size source(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH)),
                              static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT)));
        // A small cell, and one as large as the frame, which takes every row.
        const cv::Size cells[] = {{37, 23}, source};
        for (int64_t s : c.seeks) {
            SCOPED_TRACE(s);
            cap.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(s));
            reader.seek(s);
            // Reading on for four frames checks the counting after a seek as well as the landing
            // itself. The cell size alternates, so one reader goes from picking few rows to taking
            // them all.
            for (int k = 0; k < 4; ++k) {
                const cv::Size cell = cells[k % 2];
                cv::Mat frame, picture;
                cv::Size size;
                const bool got = cap.read(frame);
                // Stops the test at once when only one side gives a frame, since the two would be
                // out of step from then on.
                ASSERT_EQ(reader.read(cell.width, cell.height, picture, size), got) << k;
                if (!got) continue;
                EXPECT_EQ(size, frame.size());
                EXPECT_TRUE(same(picture, testkit::sampled(frame, cell.width, cell.height))) << k;
            }
        }
        // Asked after the reads because the reader chooses its conversion when it first retrieves
        // a picture.
        EXPECT_EQ(reader.converts_rows(), c.rows);
    }
}

// The cell has the video's own size, so the picture must equal the capture's frame without any
// sampling.
TEST_F(FrameReaderTest, ReadsAWholeFileInOrderAsTheCaptureDoes) {
    cv::VideoCapture cap(h264_, cv::CAP_FFMPEG);
    FrameReader reader;
    ASSERT_TRUE(reader.open(h264_));
    int n = 0;
    for (;; ++n) {
        cv::Mat frame, picture;
        cv::Size size;
        const bool got = cap.read(frame);
        ASSERT_EQ(reader.read(160, 96, picture, size), got) << n;
        if (!got) break;
        ASSERT_TRUE(same(picture, frame)) << n;
    }
    // Both sides stopping early together would go unnoticed without this count.
    EXPECT_EQ(n, 300);
}

TEST_F(FrameReaderTest, LeavesToTheCaptureWhatItCannotReadAlike) {
    FrameReader reader;
    EXPECT_FALSE(reader.open(rotated_));  // the capture turns these frames
    EXPECT_FALSE(reader.open(*dir_ / "missing.mp4"));
    // A failed open leaves the reader closed, and the read below must then fail quietly with an
    // empty picture.
    EXPECT_FALSE(reader.is_open());
    cv::Mat picture;
    cv::Size size;
    EXPECT_FALSE(reader.read(8, 8, picture, size));
    EXPECT_TRUE(picture.empty());
}

}  // namespace
