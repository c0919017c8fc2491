// Sources that open but whose pictures do not decode, as users bring them:
// the grid tools refuse them like an unreadable file and write nothing;
// where only some pictures are missing the run goes on and says how many.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/common/e2e_programs.h"

namespace fs = std::filesystem;

namespace {

class Undecodable : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        const std::string vp9 = *dir_ / "vp9.webm", h264 = *dir_ / "h264.mp4";
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libvpx-vp9 "
            "-deadline realtime -g 8 '" +
            vp9 + "'");
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libx264 "
            "-preset ultrafast -g 8 -pix_fmt yuv420p '" +
            h264 + "'");
        ASSERT_TRUE(testkit::remux_with_garbage(vp9, in("garbage.webm"), 0));
        ASSERT_TRUE(testkit::remux_with_garbage(h264, in("garbage_fragments.mp4"), 0, 1 << 30,
                                                "movflags=frag_keyframe+empty_moov"));
        // Lossless index frames; from frame 30 on, nothing decodes.
        const std::string index = *dir_ / "index.avi";
        testkit::write_index_video(index, 60, 128, 72, 25);
        ASSERT_TRUE(testkit::remux_with_garbage(index, in("cut.avi"), 30));
        // Only the first picture decodes: it is gone before any cell's frame.
        ASSERT_TRUE(testkit::remux_with_garbage(index, in("first_only.avi"), 1));
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string in(const std::string& name) { return *dir_ / name; }

    static testkit::TempDir* dir_;
    testkit::TempDir out_;
};

testkit::TempDir* Undecodable::dir_ = nullptr;

TEST_F(Undecodable, GridToolsFailLikeAnUnreadableSourceAndWriteNothing) {
    struct Case {
        std::string source;
        std::vector<std::string> grid;
        std::string reason;
        bool sheets_only = false;
    };
    const std::vector<std::string> two_by_two = {"width=320", "cols=2", "rows=2"};
    const Case cases[] = {
        {"garbage.webm", two_by_two, "no picture could be decoded: invalid data in the VP9 stream"},
        {"garbage_fragments.mp4", two_by_two,
         "no picture could be decoded: invalid data in the H264 stream"},
        // The file has a picture, but no sheet's frame shows it (a wall and a
        // loop start at frame 0, which does).
        {"first_only.avi",
         {"width=320", "cols=1", "rows=1"},
         "no picture could be decoded for any cell",
         true},
    };
    for (const Case& c : cases) {
        const std::string source = in(c.source);
        const std::pair<std::string, std::vector<std::string>> runs[] = {
            {kShot, {out_ / "sheet.png"}},
            {kShot, {"images=3", out_ / "sheet.png"}},
            {kReel, {out_ / "wall.mp4"}},
            {kLoop, {"frames=3", out_ / "loop.gif"}},
        };
        for (const auto& [program, tail] : runs) {
            // Several sheets are held back until one shows a picture.
            if (c.sheets_only ? program != kShot : tail.size() > 1 && program == kShot) continue;
            std::vector<std::string> args = {program};
            args.insert(args.end(), c.grid.begin(), c.grid.end());
            args.insert(args.end(), tail.begin(), tail.end() - 1);
            args.push_back(source);
            args.push_back(tail.back());
            const auto r = testkit::run(args);
            SCOPED_TRACE(fs::path(program).filename().string() + " " + tail.front() + " " +
                         c.source);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "Can't open source file: " + source + "\n");
            EXPECT_NE(r.err.find(source + ": " + c.reason + "\n"), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(out_.path()));
        }
    }
}

TEST_F(Undecodable, TweenixEndsWithItsReadFailureAndTheReason) {
    for (const std::string name : {"garbage.webm", "garbage_fragments.mp4"}) {
        const auto r = testkit::run({kTween, in(name), out_ / "tween.avi"});
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_TRUE(r.out.ends_with("Error reading frame!\n")) << r.out;
        EXPECT_NE(r.err.find(in(name) + ": no picture could be decoded: invalid data in the"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_empty(out_.path()));
    }
}

TEST_F(Undecodable, MissingPicturesAreCountedAndTheRunGoesOn) {
    // 3 x 3 cells of 6 frames: cell k shows frame 6k + 3 where it decodes.
    auto r = testkit::run({kShot, "width=600", "cols=3", "rows=3", "label_type=0", in("cut.avi"),
                           out_ / "sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const cv::Mat sheet = cv::imread(out_ / "sheet.png");
    ASSERT_FALSE(sheet.empty());
    // The cells' places, from the sheet's background: one picture area each.
    const int cw = (600 - 2 - 6 - 40) / 3, ch = 72 * cw / 128;
    const double gx = (600.0 - 2 - 3 * cw) / 4, gy = (sheet.rows - 2.0 - 3 * ch) / 4;
    int black = 0;
    for (int k = 0; k < 9; ++k) {
        const int x = static_cast<int>(gx * (k % 3 + 1) + 1 + cw * (k % 3));
        const int y = static_cast<int>(gy * (k / 3 + 1) + 1 + ch * (k / 3));
        const int shown = testkit::read_index(sheet, cv::Rect(x, y, cw, ch));
        if (shown < 0)
            ++black;
        else
            EXPECT_EQ(shown, 6 * k + 3) << k;
    }
    EXPECT_GE(black, 1);
    EXPECT_LE(black, 5);  // frames 0 to 29 decode: cells 0 to 4 show them
    EXPECT_EQ(r.err, "mosaicshot: " + std::to_string(black) +
                         " of 9 cells had no picture and show black\n");

    r = testkit::run({kReel, "width=320", "cols=2", "rows=2", in("cut.avi"), out_ / "wall.avi"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(fs::exists(out_ / "wall.avi"));
    int blank = -1;
    std::sscanf(r.err.c_str(), "mosaicreel: %d of", &blank);
    EXPECT_GT(blank, 0) << r.err;
    EXPECT_EQ(r.err, "mosaicreel: " + std::to_string(blank) +
                         " of 60 cell frames had no picture and show black\n");
}

}  // namespace
