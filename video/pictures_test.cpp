// Files whose own figures are far from their pictures, each replicated small:
// the count and rate must come from the pictures that ffmpeg decodes, and
// every frame must show the picture that ffmpeg shows there.
#include "video/pictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "video/frame_source.h"

namespace video {
namespace {

constexpr int kW = 160, kH = 96, kFrames = 30, kFps = 25;

// The index on every picture that the ffmpeg program decodes, in order.
std::vector<int> ffmpeg_indexes(const std::string& path) {
    testkit::TempDir tmp;
    const std::string raw = tmp / "all.raw";
    testkit::ffmpeg("-i '" + path +
                    "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgr24 '" + raw + "'");
    const std::string bytes = testkit::read_file(raw);
    const size_t size = size_t{kW} * kH * 3;
    std::vector<int> indexes;
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        cv::Mat m(kH, kW, CV_8UC3, const_cast<char*>(bytes.data() + at));
        indexes.push_back(testkit::read_index(m, cv::Rect(0, 0, kW, kH)));
    }
    return indexes;
}

// The stream's average rate as ffprobe gives it.
std::string average_rate(const std::string& path) {
    const testkit::RunResult r =
        testkit::run({testkit::find_program("ffprobe"), "-v", "error", "-select_streams", "v:0",
                      "-show_entries", "stream=avg_frame_rate", "-of", "csv=p=0", path});
    std::string rate = r.out;
    while (!rate.empty() && (rate.back() == '\n' || rate.back() == ',')) rate.pop_back();
    return rate;
}

class PicturesTest : public testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() { dir_ = testkit::shared_inputs("pictures", make_inputs); }

    static void make_inputs(const std::filesystem::path& dir) {
        const testkit::Folder d(dir);
        const std::string h264 = d / "src.mp4", mpeg4 = d / "src.avi";
        testkit::write_index_video_h264(h264, kFrames, kW, kH, kFps, 10);
        testkit::ffmpeg("-i '" + h264 + "' -c:v mpeg4 -q:v 1 -g 10 '" + mpeg4 + "'");
        // Matroska and FLV in milliseconds with no rate: only the timestamps tell.
        testkit::must(testkit::remux_without_rate(mpeg4, d / "norate.mkv"), "norate.mkv");
        testkit::must(testkit::remux_without_rate(h264, d / "norate.flv"), "norate.flv");
        testkit::ffmpeg("-i '" + h264 + "' -c copy '" + d / "copied.flv" + "'");
        // Other muxers' Matroska and FLV without frame durations: each packet
        // is given one tick, so libavformat reports an average of 1000, from
        // a codec whose own rate is under a millisecond a frame.
        const std::string h264_ticks = d / "ticks.mp4", mpeg4_ticks = d / "ticks.avi";
        testkit::ffmpeg("-i '" + h264 + "' -c copy -bsf:v h264_metadata=tick_rate=1998/1 '" +
                        h264_ticks + "'");
        testkit::ffmpeg("-i '" + h264 + "' -c:v mpeg4 -q:v 1 -g 10 -enc_time_base 1/999 '" +
                        mpeg4_ticks + "'");
        testkit::must(testkit::remux_without_rate(h264_ticks, d / "clock.mkv"), "clock.mkv");
        testkit::must(testkit::remux_without_rate(h264_ticks, d / "clock.flv"), "clock.flv");
        testkit::must(testkit::remux_without_rate(mpeg4_ticks, d / "clock_mpeg4.mkv"),
                      "clock_mpeg4.mkv");
        for (const char* name : {"clock.mkv", "clock.flv", "clock_mpeg4.mkv"})
            testkit::must(average_rate(d / name) == "1000/1",
                          std::string(name) + " averages 1000/1");
        // Fragments the header does not count, and one that claims to be endless.
        testkit::ffmpeg("-i '" + h264 + "' -c copy -movflags frag_keyframe '" + d / "partly.mp4" +
                        "'");
        testkit::ffmpeg("-i '" + h264 + "' -c copy -movflags frag_keyframe+empty_moov '" +
                        d / "endless.mp4" + "'");
        testkit::mark_mp4_duration_unknown(d / "endless.mp4");
        // An edit list that starts between keyframes: the pictures before
        // its start are decoded but never shown.
        testkit::ffmpeg("-ss 0.3 -i '" + h264 + "' -c copy '" + d / "edit.mp4" + "'");
        // A transport stream whose audio runs far past its three pictures.
        testkit::ffmpeg("-t 0.1 -i '" + h264 +
                        "' -f lavfi -i sine=d=2 -c:v libx264 -preset ultrafast -crf 12 -c:a mp2 '" +
                        d / "short.ts" + "'");
    }
    static testkit::Folder dir_;
};
testkit::Folder PicturesTest::dir_;

TEST_P(PicturesTest, CountRateAndEveryPictureAreThoseFfmpegShows) {
    const std::string path = dir_ / GetParam();
    const std::vector<int> expected = ffmpeg_indexes(path);
    ASSERT_FALSE(expected.empty());
    FrameSource s;
    const platform::Result<void> opened = s.open(path);
    ASSERT_TRUE(opened) << opened.problem().reason;
    EXPECT_NEAR(s.facts().fps, kFps, 0.01);
    ASSERT_EQ(s.facts().frame_count, static_cast<int64_t>(expected.size()));
    for (size_t k = 0; k < expected.size(); ++k) {
        ASSERT_TRUE(s.show(static_cast<int64_t>(k))) << "frame " << k;
        cv::Mat p;
        ASSERT_TRUE(s.picture(p));
        EXPECT_EQ(testkit::read_index(p, cv::Rect(0, 0, p.cols, p.rows)), expected[k])
            << "frame " << k;
    }
    // Another decoder of the file, given the first one's facts, times alike,
    // and each seek backwards lands on the picture shown there.
    FrameSource other;
    ASSERT_TRUE(other.open(path, &s.facts()));
    EXPECT_EQ(other.facts().frame_count, s.facts().frame_count);
    EXPECT_EQ(other.facts().fps, s.facts().fps);
    for (size_t k = expected.size(); k-- > 0;) {
        ASSERT_TRUE(other.show(static_cast<int64_t>(k))) << "frame " << k;
        cv::Mat p;
        ASSERT_TRUE(other.picture(p));
        EXPECT_EQ(testkit::read_index(p, cv::Rect(0, 0, p.cols, p.rows)), expected[k])
            << "frame " << k << " reached backwards";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PicturesTest,
                         testing::Values("norate.mkv", "norate.flv", "copied.flv", "clock.mkv",
                                         "clock.flv", "clock_mpeg4.mkv", "partly.mp4",
                                         "endless.mp4", "edit.mp4", "short.ts", "src.mp4"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace video
