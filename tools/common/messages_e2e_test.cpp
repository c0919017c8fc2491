// What the programs tell a user besides their specified output: hints,
// reasons and notes on standard error, progress on a terminal only. Standard
// output and exit codes stay exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/common/e2e_programs.h"

namespace fs = std::filesystem;

namespace {

// The inputs in dir_ are made once for the suite and must stay as they are, since later cases and
// tests read them. out_ is an ordinary member: GoogleTest builds a new fixture object for each
// test, so every test starts with an empty output folder.
class Messages : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        testkit::write_index_video(*dir_ / "clip.avi", 40, 160, 120, 25);
        std::ofstream(*dir_ / "notes.txt") << "not a video\n";
        // Sound without a picture: it opens as a media file, so it brings out "no video stream",
        // where the text file brings out "not a media file".
        const std::string audio = *dir_ / "sound.m4a";
        testkit::ffmpeg("-f lavfi -i sine=d=1 '" + audio + "'");
        // loopforge's input is a text file with one picture path a line. The three pictures here
        // are the 3 in "GIF frame 1 of 3".
        std::string list;
        for (int i = 0; i < 3; ++i) {
            std::string leaf(1, 'p');  // piecewise: GCC 12 warns falsely on "p" + ...
            leaf += std::to_string(i) + ".png";
            const std::string name = *dir_ / leaf;
            cv::imwrite(name, testkit::index_frame(i, 64, 48));
            list += name + "\n";
        }
        std::ofstream(*dir_ / "list.dat") << list;
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string in(const std::string& name) { return *dir_ / name; }

    static testkit::TempDir* dir_;
    testkit::TempDir out_;
};

testkit::TempDir* Messages::dir_ = nullptr;

TEST_F(Messages, HintsReasonsAndNotesGoToStandardError) {
    const std::string clip = in("clip.avi"), out = out_ / "out";
    // The folder "missing" is not made, so opening an output in it must fail with a reason that
    // names the folder.
    const std::string nowhere = out_ / "missing/wall.avi";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // standard output, exactly
        int exit_code;
        std::string err;  // a line that standard error holds
    };
    // In the two cases with too few words, the last two are still taken as input and output: of
    // "rows=2" and the clip, "rows=2" becomes the input name and the row count stays 0, hence
    // "Invalid rows=0". The clip stands in the output's place there, so those runs must fail
    // before they write, or the later cases would lose their source.
    const std::vector<Case> cases = {
        // Hints where the program is silent or misleading.
        {{kShot, clip, out + ".jpg"},
         "",
         255,
         "mosaicshot: width= or height= is needed (run mosaicshot without arguments to see the "
         "usage)"},
        {{kReel, "cols=2", clip, out + ".avi"}, "", 255, "mosaicreel: width= or height= is needed"},
        {{kLoop, clip, out + ".gif"}, "", 255, "mosaicloop: width= or height= is needed"},
        {{kShot, "width=600", "cols=2", "rows=2", clip},
         "Invalid rows=0: the grid takes 1 to 20 rows\n",
         1,
         "mosaicshot: \"rows=2\" stands where the input file name should be: the last two words "
         "must name the input and the output file, after all options"},
        {{kTween, "ratio=2", clip},
         "Input file not opened!\n",
         1,
         "tweenix: \"ratio=2\" stands where the input file name should be"},
        // Reasons behind failures.
        {{kReel, "width=320", "cols=2", "rows=2", clip, nowhere},
         "Can't open output file!\n",
         254,
         "mosaicreel: the folder " + out_ / "missing" + " does not exist"},
        {{kReel, "width=320", "cols=2", "rows=2", clip, out + ".xyz"},
         "Can't open output file!\n",
         254,
         "mosaicreel: " + out + ".xyz: FFmpeg knows no container for the extension .xyz"},
        {{kReel, "width=320", "cols=2", "rows=2", "fourcc=zzzz", clip, out + ".avi"},
         "Can't open output file!\n",
         254,
         "fourcc=zzzz names no codec FFmpeg knows; this build writes avi with fourcc="},
        {{kReel, "width=320", "cols=2", "rows=2", "fourcc=WMV3", clip, out + ".avi"},
         "Can't open output file!\n",
         254,
         "this build has no encoder for wmv3; this build writes avi with fourcc="},
        {{kShot, "width=320", "cols=2", "rows=2", in("none.avi"), out + ".png"},
         "Can't open source file: " + in("none.avi") + "\n",
         1,
         "mosaicshot: " + in("none.avi") + ": no such file"},
        {{kReel, "width=320", "cols=2", "rows=2", in("sound.m4a"), out + ".avi"},
         "Can't open source file: " + in("sound.m4a") + "\n",
         1,
         "mosaicreel: " + in("sound.m4a") + ": no video stream"},
        {{kLoop, "width=320", "cols=2", "rows=2", in("notes.txt"), out + ".gif"},
         "Can't open source file: " + in("notes.txt") + "\n",
         1,
         "mosaicloop: " + in("notes.txt") + ": not a media file"},
        {{kTween, in("sound.m4a"), out + ".avi"},
         "Input file not opened!\n",
         1,
         "tweenix: " + in("sound.m4a") + ": no video stream"},
        // Notes on options; nothing changes in what the programs do.
        {{kShot, "width=320", "cols=2", "rows=2", "lable_place=5", clip, out + ".png"},
         "",
         0,
         "mosaicshot: unknown option lable_place=, ignored (did you mean label_place=?)"},
        {{kShot, "width=320", "cols=25", "rows=1", clip, out + ".png"},
         "",
         0,
         "mosaicshot: cols=25 counts as cols=20, the most a grid takes"},
        {{kShot, "width=320", "cols=2", "rows=2", "fps=3", clip, out + ".png"},
         "",
         0,
         "mosaicshot: fps= has no effect in mosaicshot"},
        {{kReel, "width=320", "cols=2", "rows=2", "fps=29.97", "active_cell_color=9", clip,
          out + ".avi"},
         "",
         0,
         "mosaicreel: fps=29.97 counts as fps=29: the rate is taken as a whole number"},
        {{kReel, "width=320", "cols=2", "rows=2", "active_cell_color=9", clip, out + ".avi"},
         "",
         0,
         "mosaicreel: active_cell_color= has no effect in mosaicreel"},
        {{kTween, "begin_time=100", "end_time=200", "fourcc=FFV1", clip, out + ".avi"},
         "160x120@25.000000 (40 frames)\nFinished!\n",
         0,
         "tweenix: begin_time=100 lies past the end of the source (1.60 s): only its last frame "
         "is used"},
        {{kTween, "Ratio=2", "fourcc=FFV1", "begin_time=100", clip, out + ".avi"},
         "160x120@25.000000 (40 frames)\nFinished!\n",
         0,
         "tweenix: unknown option Ratio=, ignored (did you mean ratio=?)"},
        {{kForge, in("list.dat"), out + ".gif", "-40"},
         "",
         0,
         "loopforge: interval -40 is negative: every frame shows for 655.32 s"},
        {{kForge, in("list.dat"), out + ".gif", "fast"},
         "",
         0,
         "loopforge: interval \"fast\" is not a whole number: 1000 ms is used"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (size_t i = 1; i < c.args.size(); ++i) name += c.args[i] + " ";
        SCOPED_TRACE(name);
        const auto r = testkit::run(c.args);
        // Standard output must match to the byte, so a note that strayed there would fail the
        // case. Standard error is only searched, as the table may hold just the start of a line.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // The cases share out_ and reuse names such as out.avi, so each leaves the folder empty
        // for the next.
        for (const auto& e : fs::directory_iterator(out_.path())) fs::remove_all(e.path());
    }
}

// Successful runs into a pipe: nothing on standard error, not a word from the
// libraries either (x265's banner, the writer's notes on tags).
TEST_F(Messages, SuccessfulRunsAddNothingToAPipe) {
    const std::string clip = in("clip.avi");
    // Each run gives only options that its program uses, with values taken as written, since a
    // note on an option would fail the test.
    const std::vector<std::vector<std::string>> runs = {
        {kShot, "width=320", "cols=2", "rows=2", "images=2", clip, out_ / "s.jpeg"},
        {kReel, "width=320", "cols=2", "rows=2", clip, out_ / "w.webm"},
        {kReel, "width=320", "cols=2", "rows=2", "fourcc=HEVC", clip, out_ / "w.mp4"},
        {kLoop, "width=320", "cols=2", "rows=2", "frames=2", clip, out_ / "a.gif"},
        {kForge, in("list.dat"), out_ / "b.gif", "100"},
        {kTween, "end_time=0.1", clip, out_ / "t.mp4"},
    };
    for (const auto& args : runs) {
        const auto r = testkit::run(args);
        EXPECT_EQ(r.exit_code, 0) << args.back() << r.out;
        // Compared whole, not searched: one line from a library is enough to fail.
        EXPECT_EQ(r.err, "") << args.back();
    }
    // Six runs make seven files because images=2 writes two pictures. The count takes in hidden
    // files too, so a temporary file or a frame picture of mosaicloop's left behind would raise
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 7);
}

// On a terminal, a progress line redrawn in place and erased at the end.
TEST_F(Messages, ProgressOnATerminal) {
    const std::string clip = in("clip.avi");
    struct Case {
        std::vector<std::string> args;
        std::string progress;
    };
    // 40 source frames shared among the 4 cells of a 2 x 2 grid give the 10 in "frame 1 of 10";
    // the other totals come from images=2, frames=3 and the three pictures in the list.
    const Case cases[] = {
        {{kShot, "width=320", "cols=2", "rows=2", "images=2", clip, out_ / "s.png"},
         "picture 1 of 2: "},
        {{kReel, "width=320", "cols=2", "rows=2", clip, out_ / "w.avi"}, "frame 1 of 10"},
        {{kLoop, "width=320", "cols=2", "rows=2", "frames=3", clip, out_ / "a.gif"},
         "picture 1 of 3"},
        {{kForge, in("list.dat"), out_ / "b.gif", "100"}, "GIF frame 1 of 3"},
    };
    for (const Case& c : cases) {
        const auto r = testkit::run_on_terminal(c.args);
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // The carriage return before the text shows that the line is drawn from its start, over
        // what stood there.
        EXPECT_NE(r.err.find("\r" + c.progress), std::string::npos) << r.err;
        // Erased at the end: the terminal's last line is empty again.
        ASSERT_GE(r.err.size(), 4u);
        // These four bytes are a carriage return and the escape sequence that erases to the end of
        // the line. The size check before them has to stop the test, since with fewer bytes the
        // unsigned subtraction would wrap and substr would throw.
        EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
    }
    // mosaicloop's terminal shows loopforge's progress too, after its own.
    const auto r = testkit::run_on_terminal(
        {kLoop, "width=320", "cols=2", "rows=2", "frames=3", clip, out_ / "c.gif"});
    // The text is loopforge's own, as in the last case above, so finding it here shows that the
    // child writes to the terminal mosaicloop was given.
    EXPECT_NE(r.err.find("GIF frame"), std::string::npos);
}

}  // namespace
