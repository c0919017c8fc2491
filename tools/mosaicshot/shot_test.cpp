/*
 * Runs the mosaicshot program, mostly on videos whose frames carry their own number, and reads
 * that number back from the cells, so a wrongly chosen frame shows as a wrong index. The fixture
 * has one 1000-frame source for the suite and a new output folder for each test. Sheet tests call
 * run() and compare cell_indices() of the picture with expected(). Those two helpers are tied to 4
 * x 3 cells, and cell_indices() to a width of 600, so other layouts need other checks. Refusals
 * are looked for on stdout and notes on stderr; picture_name() is called directly.
 */
#include "tools/mosaicshot/shot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// Compared whole with stdout, so a change to the program's usage text, down to the last newline,
// has to be made here too.
const char* const kUsage =
    "Usage: mosaicshot.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [images=] infile outfile\n";

class Mosaicshot : public testing::Test {
  protected:
    // GoogleTest calls this once before the suite's first test, hence the static members: the
    // tests only read the source video and can share it.
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("shot", [](const std::filesystem::path& dir) {
            // 83 frames per cell on 4 x 3
            testkit::write_index_video((dir / "index.avi").string(), 1000, 128, 72, 25);
        });
        video_ = dir_ / "index.avi";
    }

    // `args` is taken by value because the program's path goes in front of it; callers list only
    // the arguments.
    testkit::RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), testkit::program("mosaicshot"));
        return testkit::run(args);
    }

    // The index shown by every cell of a 4 x 3 sheet 600 wide (layout as the
    // engine computes it for a 128 x 72 source).
    static std::vector<int> cell_indices(const std::string& picture) {
        cv::Mat img = cv::imread(picture);
        // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded
        // here and an empty vector goes back, which equals no 12-entry expectation.
        EXPECT_FALSE(img.empty()) << picture;
        std::vector<int> v;
        if (img.empty()) return v;
        // width 600: cells 136 x 76; gaps as computed from the worked formulas.
        const int cw = (600 - 2 - 8 - 50) / 4, ch = 72 * cw / 128;
        // Four columns have five gaps around them and three rows have four; the 2 taken off is the
        // border, one pixel a side. Across, with cells 135 wide, that is 58 / 5 = 11.6. The height
        // comes from the picture, so no test has to state it.
        const double gx = (600.0 - 2 - 4 * cw) / 5, gy = (img.rows - 2.0 - 3 * ch) / 4;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                // The gaps stay fractional until this cast, so rounding does not add up from cell
                // to cell: the columns start at 12, 159, 305 and 452.
                int x = static_cast<int>(gx * (c + 1) + 1 + cw * c);
                int y = static_cast<int>((r + 1) * gy + 1 + ch * r);
                v.push_back(testkit::read_index(img, cv::Rect(x, y, cw, ch)));
            }
        return v;
    }

    // One index per cell in reading order: each of the 12 cells has a stretch of 1000 / 12 = 83
    // frames, and `offset` is the place within it. From `ending_cap` on, -1 stands for a cell
    // without a readable index; the default cap lies above any index in the video.
    static std::vector<int> expected(int offset, int ending_cap = 1 << 30) {
        std::vector<int> v;
        for (int k = 0; k < 12; ++k)
            v.push_back(83 * k + offset >= ending_cap ? -1 : 83 * k + offset);
        return v;
    }

    static testkit::Folder dir_;
    static std::string video_;
    // GoogleTest builds a new fixture object for each test, so files of one test cannot disturb
    // the is_empty() checks of another.
    testkit::TempDir out_;
};

testkit::Folder Mosaicshot::dir_;
std::string Mosaicshot::video_;

TEST_F(Mosaicshot, UsageAndMissingSize) {
    // With no argument or just one, the program prints its usage and still counts that as success.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"only_one"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kUsage);
    }
    // Both file names are there but neither width= nor height=, so the sheet has no size to start
    // from: exit code 255, a silent stdout and no file.
    auto r = run({"cols=4", "rows=3", video_, out_ / "a.png"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    r = run({video_, out_ / "a.png"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(Mosaicshot, OneSheetShowsTheMiddleOfEveryStretch) {
    auto r = run({"width=600", "cols=4", "rows=3", video_, out_ / "sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    cv::Mat img = cv::imread(out_ / "sheet.png");
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(img.cols, 600);
    EXPECT_EQ(img.rows % 8, 0);
    // Half of an 83-frame stretch is 41 in whole numbers, so the cells show 41, 124 and so on up
    // to 83 * 11 + 41 = 954.
    EXPECT_EQ(cell_indices(out_ / "sheet.png"), expected(41));
}

TEST_F(Mosaicshot, SeveralSheetsAreNumberedAndStepThroughTheStretches) {
    // fps= and info_file= are accepted here without moving the frames chosen, and no .info file
    // may appear.
    auto r = run({"width=600", "cols=4", "rows=3", "images=3", "fps=99", "info_file=1", video_,
                  out_ / "sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // An 83-frame stretch in three parts: 83 * i / 3 gives 0, 27 and 55 in whole numbers, and
    // adding 13, half a part, leads to the middle of each.
    const int offsets[] = {13, 40, 68};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cell_indices(out_ / ("sheet_" + std::to_string(i) + ".png")),
                  expected(offsets[i]))
            << i;
    // With several pictures only the numbered names are used; the plain output name must not turn
    // up as well.
    EXPECT_FALSE(fs::exists(out_ / "sheet.png"));
    EXPECT_FALSE(fs::exists(out_ / "sheet.png.info"));
}

TEST_F(Mosaicshot, EndingFramesTurnTheLastCellsBlack) {
    auto r = run({"width=600", "cols=4", "rows=3", "ending_frames=200", "label_type=0", video_,
                  out_ / "end.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The ending begins at frame 1000 - 200 = 800. Cell 9 still shows 83 * 9 + 41 = 788, while
    // cells 10 and 11 would show 871 and 954 and so hold no index.
    EXPECT_EQ(cell_indices(out_ / "end.png"), expected(41, 800));
}

TEST_F(Mosaicshot, OnlyAHeightGivesAWidthThatIsAMultipleOfEight) {
    // The given height is kept exactly, while the derived width is held to a multiple of 8, as the
    // derived height is when only the width is given.
    auto r = run({"height=500", "cols=4", "rows=3", video_, out_ / "h.jpg"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    cv::Mat img = cv::imread(out_ / "h.jpg");
    EXPECT_EQ(img.rows, 500);
    EXPECT_EQ(img.cols % 8, 0);
}

TEST_F(Mosaicshot, NoPicturesForACountBelowOne) {
    // Zero and negative counts ask for nothing and are no error. Both rounds write to the same
    // folder, so the one check after the loop covers both.
    for (const char* count : {"images=0", "images=-2"}) {
        auto r = run({"width=600", "cols=4", "rows=3", count, video_, out_ / "none.png"});
        EXPECT_EQ(r.exit_code, 0) << count;
        EXPECT_EQ(r.out, "") << count;
    }
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(Mosaicshot, RefusalsSayWhyAndWriteNothing) {
    // `message` is only the start of the expected output, which lets "Cells of" stand for a longer
    // line. The output name is missing from `args` because the loop adds it last.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"width=600", "rows=3", video_}, "Invalid cols=0: the grid takes 1 to 20 columns\n"},
        {{"width=600", "cols=4", "rows=-2", video_},
         "Invalid rows=-2: the grid takes 1 to 20 rows\n"},
        {{"width=600", "cols=4", "rows=3", "blocks=0", video_},
         "Invalid blocks=0: must be 1 or more\n"},
        {{"width=600", "cols=4", "rows=3", dir_ / "nope.mp4"},
         "Can't open source file: " + dir_ / "nope.mp4" + "\n"},
        {{"width=60", "cols=20", "rows=20", video_}, "Cells of"},
        {{"width=600", "cols=4", "rows=3", "images=2", video_}, "Output name a.b is too short"},
    };
    for (auto& c : cases) {
        c.args.push_back(out_ / "x.png");
        // This case needs its own output name: "a.b" has three characters, too few for a number
        // placed four before the end. It is a relative name, so the last check of the test looks
        // in the working directory.
        if (c.message.find("too short") != std::string::npos) c.args.back() = "a.b";
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        // rfind() from position 0 can match only at the start, so this is a prefix test; the
        // newline count below then holds the program to a single line.
        EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_TRUE(fs::is_empty(out_.path()));
    EXPECT_FALSE(fs::exists("a_0.b"));
}

TEST_F(Mosaicshot, PicturesThatCannotBeWrittenAreReportedAndTheRestStillWritten) {
    // A folder stands where one of three pictures goes: the first (whose file
    // is made before any decoding) or another.
    const int offsets[] = {13, 40, 68};
    for (int blocked : {0, 1}) {
        SCOPED_TRACE(blocked);
        // Each round has its own folder, so that sheets of the first cannot pass for those of the
        // second.
        testkit::TempDir out;
        const std::string name = "sheet_" + std::to_string(blocked) + ".png";
        // A directory can neither be opened for writing nor replaced by renaming a file onto it,
        // so this picture fails whatever rights the user has.
        fs::create_directory(out / name);
        auto r = run({"width=600", "cols=4", "rows=3", "images=3", video_, out / "sheet.png"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Can't write picture file: " + out / name + "\n");
        for (int i = 0; i < 3; ++i) {
            if (i == blocked) continue;
            EXPECT_EQ(cell_indices(out / ("sheet_" + std::to_string(i) + ".png")),
                      expected(offsets[i]));
        }
        EXPECT_TRUE(fs::is_directory(out / name));
        // Two sheets and the blocking folder; a temporary file left behind would make it four.
        EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 3);
    }

    // A missing folder is found before any decoding: one line, no picture.
    const auto r =
        run({"width=600", "cols=4", "rows=3", "images=2", video_, out_ / "no/such/folder.png"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Can't write picture file: " + out_ / "no/such/folder_0.png" + "\n");
}

TEST_F(Mosaicshot, NoMoreSheetsThanFramesInACellsStretch) {
    // 26 frames on 4 x 3 cells: 2 frames a stretch, so 2 sheets at most.
    const std::string source = out_ / "short.avi";
    testkit::write_index_video(source, 26, 128, 72, 25);
    const std::string sheets = out_ / "sheets";
    fs::create_directory(sheets);
    auto r =
        run({"width=600", "cols=4", "rows=3", "images=2147483647", source, sheets + "/sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // The count is lowered and not refused, so this is a note on stderr and the exit code stays 0.
    EXPECT_EQ(r.err,
              "mosaicshot: images=2147483647 counts as images=2: a cell's stretch has 2 "
              "frames\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(sheets), fs::directory_iterator()), 2);
    for (int i = 0; i < 2; ++i) {
        std::vector<int> want;
        // Sheet i takes frame i of each two-frame stretch: 0 to 22 on the first sheet, 1 to 23 on
        // the second, and frames 24 and 25 on neither.
        for (int k = 0; k < 12; ++k) want.push_back(2 * k + i);
        EXPECT_EQ(cell_indices(sheets + "/sheet_" + std::to_string(i) + ".png"), want) << i;
    }

    // Down to one, the pictures keep the numbered names asked for.
    r = run({"width=600", "cols=4", "rows=3", "images=3", "cols=20", "rows=1", source,
             sheets + "/one.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // cols= and rows= were given twice and the later ones count: 20 x 1 cells leave 26 / 20 = 1
    // frame each, where 4 x 3 would leave 2.
    EXPECT_NE(r.err.find("images=3 counts as images=1: a cell's stretch has 1 frame\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(sheets + "/one_0.png"));
    // Two sheets from the first run and the new one.
    EXPECT_EQ(std::distance(fs::directory_iterator(sheets), fs::directory_iterator()), 3);
}

TEST(PictureName, NumbersFourCharactersBeforeTheEndOrBeforeALongExtension) {
    // `second` is the name for i = 1. Four characters before the end is just before the dot of
    // ".png"; a longer extension such as ".jpeg" moves the number forward to its dot. "sheet.jp"
    // is cut inside the stem, and a dot in a folder's name starts no extension.
    const struct {
        const char* out;
        const char* second;
    } cases[] = {
        {"out/sheet.png", "out/sheet_1.png"},
        {"sheet.jpeg", "sheet_1.jpeg"},
        {"a.b/sheet.tiff", "a.b/sheet_1.tiff"},
        {"x.webp", "x_1.webp"},
        {"sheet.jp", "shee_1t.jp"},
        {"sheet", "s_1heet"},
        {"a.b/sheet", "a.b/s_1heet"},
    };
    for (const auto& c : cases) EXPECT_EQ(picture_name(c.out, 2, 1), c.second) << c.out;
    EXPECT_EQ(picture_name("sheet.jpeg", 1, 0), "sheet.jpeg");
}

TEST_F(Mosaicshot, HeaderBandAboveTheSameGrid) {
    auto r = run({"width=600", "cols=4", "rows=3", video_, out_ / "plain.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    r = run({"width=600", "cols=4", "rows=3", "header=1", video_, out_ / "header.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    r = run({"width=600", "cols=4", "rows=3", "header=0", video_, out_ / "off.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // header=0 must equal leaving the key out, byte for byte.
    EXPECT_EQ(testkit::read_file(out_ / "off.png"), testkit::read_file(out_ / "plain.png"));

    const cv::Mat plain = cv::imread(out_ / "plain.png"), header = cv::imread(out_ / "header.png");
    ASSERT_EQ(header.cols, 600);
    // The height the header adds at the same width. PNG is lossless, so the grid below it can be
    // compared pixel by pixel.
    const int band = header.rows - plain.rows;
    EXPECT_GT(band, 3 * 12);
    EXPECT_EQ(band % 8, 0);
    // Below the band: the plain sheet, its top border row aside.
    EXPECT_EQ(cv::norm(header.rowRange(band + 1, header.rows), plain.rowRange(1, plain.rows),
                       cv::NORM_INF),
              0);
    // In the band: text in the label colour (cyan) on the background.
    cv::Mat cyan;
    // OpenCV keeps blue, green, red, so (255, 255, 0) is cyan. Equal bounds match that exact
    // colour only and leave out blended pixels at the edges of letters.
    cv::inRange(header.rowRange(0, band), cv::Scalar(255, 255, 0), cv::Scalar(255, 255, 0), cyan);
    EXPECT_GT(cv::countNonZero(cyan), 200);

    // With the height given the sheet keeps it, and the grid makes room.
    r = run({"height=400", "cols=4", "rows=3", "header=1", video_, out_ / "tall.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(cv::imread(out_ / "tall.png").rows, 400);
}

TEST_F(Mosaicshot, TrackOnlyWhenAskedAndOnlyBesideAllItsPictures) {
    auto r = run({"width=600", "cols=4", "rows=3", "images=2", video_, out_ / "s.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fs::exists(out_ / "s.png.vtt"));
    r = run({"width=600", "cols=4", "rows=3", "vtt=1", video_, out_ / "t.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The first cue lasts one stretch, 83 frames / 25 = 3.32 s, and names the picture relative to
    // the track, without its folder.
    EXPECT_EQ(testkit::read_file(out_ / "t.png.vtt")
                  .rfind("WEBVTT\n\n00:00:00.000 --> 00:00:03.320\n"
                         "t.png#xywh=",
                         0),
              0u);

    // ".xyz" names no picture format: no track either.
    r = run({"width=600", "cols=4", "rows=3", "images=2", "vtt=1", video_, out_ / "u.xyz"});
    EXPECT_EQ(r.exit_code, 1);
    // Each failure gets its own line, in order: both pictures, then the track.
    EXPECT_EQ(r.out, "Can't write picture file: " + out_ / "u_0.xyz" +
                         "\nCan't write picture file: " + out_ / "u_1.xyz" +
                         "\nCan't write WebVTT file: " + out_ / "u.xyz.vtt" + "\n");
    EXPECT_FALSE(fs::exists(out_ / "u.xyz.vtt"));
}

// fast=1: on a file of keyframes alone every cell shows its own frame, as
// without it; on one with keyframes far apart the cues part between the
// keyframes shown.
TEST_F(Mosaicshot, KeyframesOnlySheetsAndTheirTrack) {
    const std::vector<std::string> grid = {"width=600", "cols=4", "rows=3", "images=2", "vtt=1"};
    // Copies the shared keys and puts a run's own arguments behind them, since the file names must
    // come last.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = grid;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::string intra = out_ / "intra.avi";
    // -g 1 makes each frame a keyframe, so fast=1 has nothing to approximate and must match the
    // exact run.
    testkit::ffmpeg("-i '" + video_ + "' -c:v ffv1 -g 1 '" + intra + "'");
    auto r = run(with({intra, out_ / "exact.png"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    r = run(with({"fast=1", intra, out_ / "fast.png"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // EXPECT_TRUE around == keeps the bytes of two PNG files out of a failure message.
    for (const char* n : {"_0.png", "_1.png"})
        EXPECT_TRUE(testkit::read_file(out_ / ("fast" + std::string(n))) ==
                    testkit::read_file(out_ / ("exact" + std::string(n))))
            << n;
    std::string track = testkit::read_file(out_ / "exact.png.vtt");
    // Each track names its own run's pictures, so the names are changed before comparing. The loop
    // ends because "fast_" does not contain "exact_".
    for (size_t at; (at = track.find("exact_")) != std::string::npos;)
        track.replace(at, 6, "fast_");
    EXPECT_EQ(testkit::read_file(out_ / "fast.png.vtt"), track);

    // Keyframes at 0, 37 and 300 of 1000 frames: the sheets' frames in the
    // first stretch (0 to 82) are 20 and 61, and both show 37.
    const std::string sparse = out_ / "sparse.mp4";
    // A key interval of 1000 and no scene-cut detection leave just the forced keyframes; the +
    // between the eq() terms works as "or".
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=128x72:rate=25 -frames:v 1000 -c:v libx264 "
        "-preset ultrafast -bf 3 -g 1000 -sc_threshold 0 -pix_fmt yuv420p "
        "-force_key_frames 'expr:eq(n,0)+eq(n,37)+eq(n,300)' '" +
        sparse + "'");
    r = run(with({"fast=1", sparse, out_ / "k.png"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The cue changes at the keyframe both sheets show: 37 / 25 = 1.48 s.
    EXPECT_EQ(testkit::read_file(out_ / "k.png.vtt")
                  .rfind("WEBVTT\n\n00:00:00.000 --> 00:00:01.480\nk_0.png#xywh=", 0),
              0u);
    // Without the key the cue parts halfway between the frames, at 41.
    r = run(with({sparse, out_ / "e.png"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // 41 / 25 = 1.64 s.
    EXPECT_EQ(testkit::read_file(out_ / "e.png.vtt")
                  .rfind("WEBVTT\n\n00:00:00.000 --> 00:00:01.640\ne_0.png#xywh=", 0),
              0u);
}

}  // namespace
