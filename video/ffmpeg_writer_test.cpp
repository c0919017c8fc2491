#include "video/ffmpeg_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "video/codec.h"

namespace video {
namespace {

std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Moving colour bars with a sharp square: motion, chroma and edges for every
// encoder to work on.
cv::Mat frame_at(cv::Size size, int i) {
    cv::Mat m(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * 3 + i * 7) & 255),
                                              static_cast<uchar>((y * 5 + i * 3) & 255),
                                              static_cast<uchar>((x + y + i * 11) & 255));
        }
    }
    cv::rectangle(m, cv::Rect(4 + i * 2, 6 + i, 16, 12), cv::Scalar(250, 250, 250), cv::FILLED);
    return m;
}

// The files OpenCV's writer made, byte for byte: the codecs the programs
// offer by default or name in their help, even and odd sizes (cut to even),
// whole and NTSC rates, fewer frames than a key-frame interval and more.
// Not H.264: x264 gives OpenCV's own writer other bytes for the same frames
// depending on what ran before in the process (programs write one video
// each; their H.264 files were compared with the last build's instead).
// Nor Matroska and WebM, which hold random IDs.
TEST(FfmpegWriter, SameFilesAsOpenCvsWriter) {
    testkit::TempDir dir;
    const struct {
        const char* code;
        const char* ext;
    } codecs[] = {{"mp4v", "mp4"}, {"mp4v", "mov"}, {"MJPG", "avi"},
                  {"DIVX", "avi"}, {"XVID", "avi"}, {"FFV1", "avi"},
                  {"mpg2", "mpg"}, {"HFYU", "avi"}, {"WMV2", "wmv"}};
    const struct {
        cv::Size size;
        double fps;
        int frames;
    } shapes[] = {{{64, 48}, 25, 15}, {{65, 47}, 30000.0 / 1001, 5}, {{64, 48}, 12.5, 1}};
    for (const auto& c : codecs) {
        for (const auto& s : shapes) {
            const std::string what = std::string(c.code) + "." + c.ext + " " +
                                     std::to_string(s.size.width) + "x" +
                                     std::to_string(s.size.height) + " @" + std::to_string(s.fps);
            const std::string ours = dir / (std::string("ours.") + c.ext);
            const std::string theirs = dir / (std::string("theirs.") + c.ext);
            FfmpegWriter writer;
            ASSERT_TRUE(writer.open(ours, fourcc_value(c.code), s.fps, s.size)) << what;
            cv::VideoWriter reference(theirs, cv::CAP_FFMPEG, fourcc_value(c.code), s.fps, s.size);
            ASSERT_TRUE(reference.isOpened()) << what;
            for (int i = 0; i < s.frames; ++i) {
                const cv::Mat f = frame_at(s.size, i);
                EXPECT_TRUE(writer.write(f)) << what;
                reference.write(f);
            }
            writer.release();
            reference.release();
            const std::vector<char> a = file_bytes(ours), b = file_bytes(theirs);
            EXPECT_GT(a.size(), 100u) << what;
            EXPECT_TRUE(a == b) << what << ": " << a.size() << " bytes against " << b.size();
        }
    }
}

// Frames converted on several threads, in any order, then written in order
// make the file that writing them one by one makes.
TEST(FfmpegWriter, FramesConvertedAheadOnOtherThreadsMakeTheSameFile) {
    testkit::TempDir dir;
    const struct {
        const char* code;
        const char* ext;
    } codecs[] = {{"mp4v", "mp4"}, {"MJPG", "avi"}, {"HFYU", "avi"}, {"FFV1", "avi"}};
    constexpr int kFrames = 14;
    for (const cv::Size size : {cv::Size(64, 48), cv::Size(65, 47)}) {
        for (const auto& c : codecs) {
            const std::string what = std::string(c.code) + " " + std::to_string(size.width);
            std::vector<cv::Mat> frames;
            for (int i = 0; i < kFrames; ++i) {
                // Rows not on a 32-byte stride half the time, as the callers' may be.
                cv::Mat wide(size.height, size.width + (i % 2), CV_8UC3);
                frame_at(size, i).copyTo(wide(cv::Rect(cv::Point(), size)));
                frames.push_back(wide(cv::Rect(cv::Point(), size)));
            }
            const std::string one = dir / (std::string("one.") + c.ext);
            const std::string ahead = dir / (std::string("ahead.") + c.ext);
            FfmpegWriter plain, split;
            ASSERT_TRUE(plain.open(one, fourcc_value(c.code), 25, size)) << what;
            ASSERT_TRUE(split.open(ahead, fourcc_value(c.code), 25, size)) << what;
            for (const cv::Mat& f : frames) EXPECT_TRUE(plain.write(f)) << what;
            std::vector<FfmpegWriter::Converted> ready(kFrames);
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = kFrames - 1 - t; i >= 0; i -= 3)
                        EXPECT_TRUE(split.convert(frames[size_t(i)], ready[size_t(i)])) << what;
                });
            }
            for (std::thread& t : threads) t.join();
            for (const FfmpegWriter::Converted& f : ready) EXPECT_TRUE(split.write(f)) << what;
            plain.release();
            split.release();
            const std::vector<char> a = file_bytes(one), b = file_bytes(ahead);
            EXPECT_GT(a.size(), 100u) << what;
            EXPECT_TRUE(a == b) << what << ": " << b.size() << " bytes against " << a.size();
        }
    }
}

TEST(FfmpegWriter, RefusesWhatItCannotWrite) {
    testkit::TempDir dir;
    FfmpegWriter writer;
    EXPECT_FALSE(writer.open(dir / "a.avi", fourcc_value("zzzz"), 25, {64, 48}));  // no codec
    EXPECT_FALSE(writer.open(dir / "a.avi", fourcc_value("MJPG"), 0, {64, 48}));   // no rate
    EXPECT_FALSE(writer.open(dir / "a.avi", fourcc_value("MJPG"), 25, {1, 48}));   // no width
    EXPECT_FALSE(writer.open(dir / "a.nosuch", fourcc_value("MJPG"), 25, {64, 48}));
    ASSERT_TRUE(writer.open(dir / "a.avi", fourcc_value("MJPG"), 25, {64, 48}));
    EXPECT_FALSE(writer.write(cv::Mat(48, 66, CV_8UC3, cv::Scalar(1, 2, 3))));  // another size
    EXPECT_FALSE(writer.write(cv::Mat(48, 64, CV_8UC1, cv::Scalar(1))));        // not BGR
    EXPECT_TRUE(writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
}

}  // namespace
}  // namespace video
