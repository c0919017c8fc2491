// An MP4 whose edit list cuts off the keyframe that its first B-frames refer
// to: every program shows those pictures, as ffmpeg does, in every cell and
// frame, keyframes only too.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/common/e2e_programs.h"

namespace {

// 12 pictures at 1 fps, frame f showing index f + 1; 4 x 3 tiles of the
// source's own size with nothing between them, one frame a cell.
constexpr int kCutW = 160, kCutH = 96, kCutFrames = 12;
const std::vector<std::string> kTiles = {
    "width=640",     "height=288",          "cols=4",        "rows=3",      "cell_spacing=0",
    "border_size=0", "outer_border_size=0", "shadow_size=0", "label_type=0"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first processor this test may run on.
std::string first_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) return std::to_string(c);
    return "0";
}

cv::Rect tile(int cell) {
    return cv::Rect(cell % 4 * kCutW, cell / 4 * kCutH, kCutW, kCutH);
}

// The pictures of a video or animation as ffmpeg decodes them.
std::vector<cv::Mat> ffmpeg_pictures(const std::string& path) {
    testkit::TempDir tmp;
    testkit::ffmpeg("-i '" + path + "' '" + tmp / "p%03d.png" + "'");
    std::vector<cv::Mat> pictures;
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.png", i);
        if (!std::filesystem::exists(tmp / name)) return pictures;
        pictures.push_back(cv::imread(tmp / name));
    }
}

double mean_abs_difference(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return 1e9;
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar s = cv::mean(d);
    return (s[0] + s[1] + s[2]) / 3;
}

class CutKeyframe : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        source_ = *dir_ / "cut.mp4";
        testkit::write_cut_keyframe_video(source_, kCutFrames, kCutW, kCutH);
        shown_ = new std::vector<cv::Mat>(ffmpeg_pictures(source_));
    }
    static void TearDownTestSuite() {
        delete shown_;
        delete dir_;
    }

    static testkit::TempDir* dir_;
    static std::string source_;
    static std::vector<cv::Mat>* shown_;  // ffmpeg's picture of every frame
    testkit::TempDir out_;
};

testkit::TempDir* CutKeyframe::dir_ = nullptr;
std::string CutKeyframe::source_;
std::vector<cv::Mat>* CutKeyframe::shown_ = nullptr;

TEST_F(CutKeyframe, EveryCellOfASheetWallAndLoopShowsFfmpegsPicture) {
    ASSERT_EQ(shown_->size(), size_t{kCutFrames});
    for (int f = 0; f < kCutFrames; ++f)
        ASSERT_EQ(testkit::read_index((*shown_)[f], cv::Rect(0, 0, kCutW, kCutH)), f + 1);
    struct Run {
        std::string program;
        std::vector<std::string> options;
        std::string out;
        bool exact;  // pictures without loss: pixels compared, not only the index
    };
    const Run runs[] = {
        {kShot, {}, "sheet.png", true},
        {kShot, {"fast=1"}, "fast.png", true},
        {kReel, {"fourcc=FFV1"}, "wall.avi", false},
        {kLoop, {"frames=1"}, "loop.gif", false},
        {kLoop, {"frames=1", "fast=1"}, "fast.gif", false},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.out);
        const std::string out = out_ / r.out;
        const auto result =
            testkit::run(joined(joined({r.program}, kTiles), joined(r.options, {source_, out})));
        ASSERT_EQ(result.exit_code, 0) << result.out;
        EXPECT_EQ(result.out.find("had no picture"), std::string::npos) << result.out;
        const std::vector<cv::Mat> pictures = ffmpeg_pictures(out);
        ASSERT_EQ(pictures.size(), 1u);
        ASSERT_EQ(pictures[0].size(), cv::Size(4 * kCutW, 3 * kCutH));
        for (int cell = 0; cell < kCutFrames; ++cell) {
            const cv::Mat shown = pictures[0](tile(cell));
            EXPECT_EQ(testkit::read_index(shown, cv::Rect(0, 0, kCutW, kCutH)), cell + 1)
                << "cell " << cell;
            if (r.exact) {
                EXPECT_LT(mean_abs_difference(shown, (*shown_)[cell]), 3) << "cell " << cell;
            }
        }
        // On one core one decoder reads on from the first picture, on many
        // the cells' decoders seek: the same file either way.
        const std::string one = out_ / ("one_core_" + r.out);
        const auto pinned =
            testkit::run(joined(joined({"/usr/bin/taskset", "-c", first_cpu(), r.program}, kTiles),
                                joined(r.options, {source_, one})));
        ASSERT_EQ(pinned.exit_code, 0) << pinned.out;
        EXPECT_EQ(testkit::read_file(one), testkit::read_file(out));
    }
}

// tweenix reads every picture to the last one, which the count now reaches.
TEST_F(CutKeyframe, TweenixReadsEveryPicture) {
    const std::string out = out_ / "slow.avi";
    const auto r = testkit::run({kTween, "ratio=2", "fourcc=FFV1", source_, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "160x96@1.000000 (12 frames)");
    EXPECT_TRUE(r.out.ends_with("Finished!\n")) << r.out;
    const std::vector<cv::Mat> frames = ffmpeg_pictures(out);
    ASSERT_GE(frames.size(), size_t{2 * kCutFrames - 1});
    for (int f = 0; f < kCutFrames; ++f)
        EXPECT_EQ(testkit::read_index(frames[2 * f], cv::Rect(0, 0, kCutW, kCutH)), f + 1) << f;
}

}  // namespace
