// Interlaced recordings are shown deinterlaced as players show them: each
// picture against the ffmpeg program's bwdif picture of the same frame, and
// by its comb energy against the woven picture's.
#include "video/deinterlace.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "testkit/interlaced.h"
#include "testkit/testkit.h"
#include "video/frame_source.h"

namespace video {
namespace {

constexpr int kPanFrames = 24;
const std::string kBwdif = "bwdif=mode=send_frame:deint=interlaced";

struct Clip {
    const char* name;
    int w, h;
    bool interlaced, top_first;
    const char* codec;
};

const Clip kClips[] = {
    {"tff.ts", 720, 576, true, true,
     "-c:v mpeg2video -q:v 2 -g 12 -bf 2 -flags +ilme+ildct -top 1"},
    {"mbaff.m2ts", 352, 288, true, true,
     "-c:v libx264 -preset ultrafast -crf 14 -g 12 -flags +ilme+ildct -x264-params tff=1"},
    {"bff.dv", 720, 576, true, false, "-c:v dvvideo -pix_fmt yuv420p -top 0"},
    {"progressive.ts", 720, 576, false, true, "-c:v mpeg2video -q:v 2 -g 12 -bf 2"},
};

// Mean absolute difference per channel value.
double difference(const cv::Mat& a, const cv::Mat& b) {
    const cv::Scalar d = cv::mean(cv::abs(a - b) + cv::abs(b - a));
    return (d[0] + d[1] + d[2]) / 3;
}

class DeinterlaceTest : public testing::TestWithParam<Clip> {
  protected:
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("deinterlace", [](const std::filesystem::path& dir) {
            for (const Clip& c : kClips)
                testkit::write_panned_clip((dir / c.name).string(), c.w, c.h, kPanFrames,
                                           c.interlaced, c.top_first, c.codec);
        });
    }
    static testkit::Folder dir_;
};
testkit::Folder DeinterlaceTest::dir_;

// Read on from the start, a picture is ffmpeg's to the last bit (our colour
// conversion and ffmpeg's PNG agree on these pictures): mean difference
// under 0.05 levels. Where a seek lands on a picture, no picture before it
// is decoded, and the filter makes its other field from its own lines as at
// the start of a stream: within 3 levels, and no more comb energy than
// ffmpeg's picture (plus 10 %). Deinterlaced pictures have under a third of
// the woven picture's comb energy (measured: a seventh to a tenth).
TEST_P(DeinterlaceTest, PicturesAreThoseOfFfmpegsBwdif) {
    const Clip& c = GetParam();
    const std::string path = dir_ / c.name;
    const std::vector<cv::Mat> woven = testkit::ffmpeg_pictures(path);
    const std::vector<cv::Mat> player = testkit::ffmpeg_pictures(path, kBwdif);
    ASSERT_EQ(woven.size(), size_t{kPanFrames});
    ASSERT_EQ(player.size(), size_t{kPanFrames});
    FrameSource source;
    ASSERT_TRUE(source.open(path));
    EXPECT_EQ(source.facts().interlaced, c.interlaced);
    struct Step {
        int frame;
        double within;
    };
    // Forwards, reading on (13 to 16 frame after frame, as a wall reads,
    // each picture filtered once); then backwards, seeking.
    for (const Step s : {Step{0, 0.05},
                         {7, 0.05},
                         {13, 0.05},
                         {14, 0.05},
                         {15, 0.05},
                         {16, 0.05},
                         {22, 0.05},
                         {12, 3},
                         {3, 3}}) {
        ASSERT_TRUE(source.show(s.frame)) << s.frame;
        cv::Mat ours;
        ASSERT_TRUE(source.picture(ours)) << s.frame;
        const cv::Mat& shown = player[s.frame];
        ASSERT_EQ(ours.size(), shown.size());
        EXPECT_LT(difference(ours, shown), s.within) << c.name << " frame " << s.frame;
        const double comb = testkit::comb(ours);
        EXPECT_LT(comb, testkit::comb(shown) * 1.1 + 0.05) << c.name << " frame " << s.frame;
        if (c.interlaced)
            EXPECT_LT(comb, testkit::comb(woven[s.frame]) / 3) << c.name << " frame " << s.frame;
        else
            EXPECT_LT(difference(ours, woven[s.frame]), 0.05) << c.name << " frame " << s.frame;
    }
}

// A keyframe decoded alone has no neighbours: its other field is filled from
// its own lines (the filter's edge handling), with no comb teeth either.
TEST_P(DeinterlaceTest, AKeyframeDecodedAloneHasNoCombs) {
    const Clip& c = GetParam();
    const std::string path = dir_ / c.name;
    const std::vector<cv::Mat> woven = testkit::ffmpeg_pictures(path);
    FrameSource source;
    ASSERT_TRUE(source.open(path));
    for (int k : {0, 12}) {
        ASSERT_TRUE(source.show_keyframe(k)) << k;
        const int64_t at = source.current();
        ASSERT_GE(at, 0);
        ASSERT_LT(at, kPanFrames);
        cv::Mat ours;
        ASSERT_TRUE(source.picture(ours));
        const double comb = testkit::comb(ours);
        // Raw DV labels a keyframe decoded alone a frame late: compare with
        // the comb of the woven picture, which hardly changes from frame to frame.
        if (c.interlaced)
            EXPECT_LT(comb, testkit::comb(woven[at]) / 3) << c.name << " keyframe " << at;
        else
            EXPECT_LT(comb, testkit::comb(woven[at]) * 1.2) << c.name << " keyframe " << at;
    }
}

// Soft telecine (NTSC film DVDs): whole film pictures flagged to repeat a
// field. A player shows each picture whole at the film's rate; so do we, and
// no picture goes through the deinterlacer.
TEST(SoftTelecine, IsShownAtTheFilmRateEveryPictureWhole) {
    testkit::TempDir dir;
    const std::string path = dir / "film.vob";
    constexpr int kPictures = 48;
    testkit::write_soft_telecine(path, kPictures, 320, 240);
    FrameSource source;
    ASSERT_TRUE(source.open(path));
    EXPECT_NEAR(source.facts().fps, 24000.0 / 1001, 1e-6);
    EXPECT_EQ(source.facts().frame_count, kPictures);
    for (int f = 0; f < kPictures; ++f) {
        ASSERT_TRUE(source.show(f)) << f;
        EXPECT_EQ(source.current(), f);
        cv::Mat p;
        ASSERT_TRUE(source.picture(p));
        EXPECT_EQ(testkit::read_index(p, cv::Rect(0, 0, p.cols, p.rows)), f);
    }
    EXPECT_FALSE(source.facts().interlaced);
}

INSTANTIATE_TEST_SUITE_P(Clips, DeinterlaceTest, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<Clip>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace video
