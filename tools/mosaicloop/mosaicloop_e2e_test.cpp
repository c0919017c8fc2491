// mosaicloop run as users run it: the real loopforge beside it, or a small
// stand-in script where a test needs to see what loopforge receives or needs
// loopforge to fail.
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

// Runs the built mosaicloop as a child process and judges it by exit code, printed text and what
// is left in a scratch folder. The fixture writes a source video whose frames show their own
// index, so reading a cell of a picture back tells which source frame went into it. A test either
// starts the program where it was built, beside the real loopforge, or calls install() to put a
// copy beside a shell script that records, fails, blocks or waits. Outputs go to the work folder,
// and its listing afterwards shows whether the temporary list and pictures were removed.
extern char** environ;

namespace {

const std::string kBin = testkit::program("mosaicloop");
// Built from kBin, so it must stay below it: constants of one file are initialised from top to
// bottom. The trailing slash is part of what the program prints.
const std::string kBinDir = fs::path(kBin).parent_path().string() + "/";

// Compared as a whole with stdout, so a changed option or line end in the program needs the same
// change here. Keys such as header= and fast= are accepted without being part of this text.
const std::string kUsage =
    "Usage: mosaicloop.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [frames=] [delay=] infile outfile\n";

// The source: 48 frames of 128x96 that show their own index. On a 2x2 grid of
// width 320 every cell plays 12 frames, and the cells' picture areas are
// 142x106 pixels at x 12 and 165, y 12 and 129 (canvas 320x248).
constexpr int kSourceFrames = 48;
// 48 / 4 = 12, so the four cells start at source frames 0, 12, 24 and 36.
constexpr int kFramesPerCell = kSourceFrames / 4;
// Sets only the canvas width and the grid. A test that adds no frames= or delay= therefore checks
// the program's defaults, 10 pictures of 500 ms.
const std::vector<std::string> kGrid = {"width=320", "cols=2", "rows=2"};
// Listed row by row, because the position in this array is also the cell's place in playing order:
// cell 1 is right of cell 0, and cell 2 starts the second row.
const cv::Rect kCells[4] = {
    {12, 12, 142, 106}, {165, 12, 142, 106}, {12, 129, 142, 106}, {165, 129, 142, 106}};

// Every file and folder under `dir`, as paths relative to it.
std::set<std::string> contents(const fs::path& dir) {
    // A set, because directory iteration has no fixed order. A folder counts as an entry of its
    // own beside the files in it, as in "a.gif.dat" and "a.gif.dat/x".
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(e.path(), dir).string());
    return names;
}

// A file that cannot be opened gives an empty list, so the caller's comparison fails instead of an
// exception ending the test. A final line break adds no empty line.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Looks every 20 ms until the limit. True means that the name exists, not that its writer has
// finished. The steady clock keeps the limit right when the system time is changed.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Takes `head` by value, so kGrid and other shared lists stay as they are. Nested calls keep the
// order the command line needs: program, options, then source and output last.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// All fields keep these defaults when the GIF cannot be read, so a broken file shows up as a wrong
// size or frame count in the caller's checks.
struct GifFacts {
    int width = 0;
    int height = 0;
    int frames = 0;
    std::vector<int> delays;  // hundredths of a second
    bool loops = false;       // the looping application extension is there
};

// The library keeps the looping extension as two neighbouring blocks: the 11-byte application
// name, then 3 bytes holding a 1 and a 16-bit repeat count, low byte first. Only the count 0,
// which means forever, is accepted here.
bool has_loop_block(const ExtensionBlock* blocks, int count) {
    // Stops one short of the end because each step also reads the following block; with no block
    // or a single one the loop never runs.
    for (int i = 0; i + 1 < count; ++i) {
        if (blocks[i].Function == APPLICATION_EXT_FUNC_CODE && blocks[i].ByteCount == 11 &&
            std::string(reinterpret_cast<const char*>(blocks[i].Bytes), 11) == "NETSCAPE2.0" &&
            blocks[i + 1].ByteCount == 3 && blocks[i + 1].Bytes[0] == 1 &&
            blocks[i + 1].Bytes[1] == 0 && blocks[i + 1].Bytes[2] == 0)
            return true;
    }
    return false;
}

GifFacts read_gif(const std::string& path) {
    int error = 0;
    // DGifCloseFile wants somewhere to put an error code, so it cannot be the deleter itself.
    // unique_ptr does not call the deleter for a null pointer, which covers a failed open.
    auto close = [](GifFileType* g) {
        int e = 0;
        DGifCloseFile(g, &e);
    };
    std::unique_ptr<GifFileType, decltype(close)> gif(DGifOpenFileName(path.c_str(), &error),
                                                      close);
    GifFacts facts;
    // DGifSlurp decodes the whole file; the image count, saved images and extension blocks used
    // below are complete only after it.
    if (!gif || DGifSlurp(gif.get()) != GIF_OK) return facts;
    facts.width = gif->SWidth;
    facts.height = gif->SHeight;
    facts.frames = gif->ImageCount;
    // giflib attaches an extension to the image that follows it and keeps only those after the
    // last image on the file itself, so both places are searched. A looping block at the start of
    // the file is found with image 0.
    facts.loops = has_loop_block(gif->ExtensionBlocks, gif->ExtensionBlockCount);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& img = gif->SavedImages[i];
        facts.loops = facts.loops || has_loop_block(img.ExtensionBlocks, img.ExtensionBlockCount);
        // A frame without a graphics control block is recorded as -1, which cannot be mistaken for
        // a real delay of 0. The list thus has one entry per frame.
        GraphicsControlBlock gcb{};
        facts.delays.push_back(DGifSavedExtensionToGCB(gif.get(), i, &gcb) == GIF_OK ? gcb.DelayTime
                                                                                     : -1);
    }
    return facts;
}

// Stand-ins for loopforge. CAPTURE keeps what it is given: the arguments, its
// working folder, the list and the pictures the list names.
const std::string kCapture = R"sh(#!/bin/sh
cap="$(dirname "$0")/capture"
mkdir -p "$cap"
printf '%s\n' "$@" > "$cap/args"
pwd > "$cap/cwd"
cp "$1" "$cap/list.dat" || exit 5
n=0
tail -c +4 "$1" | tr -d '\r' | while IFS= read -r f; do
    cp "$f" "$cap/frame_$n.jpg"
    n=$((n + 1))
done
)sh";
// The 3 comes back in the message that the ExitCode case expects.
const std::string kFails = "#!/bin/sh\necho 'stand-in failing'\nexit 3\n";
// Ends the shell by a signal, so the parent gets a signal number and no exit code, a different
// branch from a plain failure.
const std::string kKillsItself = "#!/bin/sh\nkill -KILL $$\n";
// Runs until a signal comes, and notes which one.
const std::string kWaits = R"sh(#!/bin/sh
here="$(dirname "$0")"
sleep 30 &
pid=$!
trap 'echo INT > "$here/forwarded"; kill $pid; exit 1' INT
trap 'echo TERM > "$here/forwarded"; kill $pid; exit 1' TERM
echo > "$here/started"
wait $pid
)sh";

// The video lies beside the work folder, not in it, so an empty listing of the work folder means
// that the run left nothing at all.
class MosaicLoop : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(work_);
        testkit::write_index_video(video_, kSourceFrames, 128, 96, 25);
    }

    // A copy of mosaicloop in `dir`, with `loopforge` beside it unless empty.
    std::string install(const fs::path& dir, const std::string& loopforge) {
        fs::create_directories(dir);
        // The program looks for loopforge under the folder part of the path it was started by. A
        // copy in a folder of its own therefore meets the script put there and not the real
        // loopforge.
        const fs::path self = dir / "mosaicloop";
        fs::copy_file(kBin, self, fs::copy_options::overwrite_existing);
        fs::permissions(self, fs::perms::owner_all);
        if (!loopforge.empty()) {
            // A freshly written script is not executable, so without the permissions set next it
            // could not be started at all.
            testkit::write_file(dir / "loopforge", loopforge);
            fs::permissions(dir / "loopforge", fs::perms::owner_all);
        }
        return self.string();
    }

    // Must stay first: work_ and video_ are built from it, and members are initialised in the
    // order of declaration.
    testkit::TempDir tmp_;
    const fs::path work_ = tmp_.path() / "work";  // where outputs go
    const std::string video_ = tmp_ / "in.mkv";
};

TEST_F(MosaicLoop, UsageWithFewerThanTwoNames) {
    // No name at all, then a source without an output. Both count as a request for help, hence
    // exit code 0.
    for (const auto& args : {std::vector<std::string>{kBin}, {kBin, video_}}) {
        const auto r = testkit::run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kUsage);
    }
}

TEST_F(MosaicLoop, NoSizeEndsWith255AndTouchesNothing) {
    // Sizes left out and sizes given as 0 have to behave alike; cols=2 alone does not make up for
    // a missing size.
    for (const auto& opts : {std::vector<std::string>{}, {"width=0", "height=0", "cols=2"}}) {
        const auto r = testkit::run(with(with({kBin}, opts), {video_, work_ / "a.gif"}));
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contents(work_).empty());
    }
}

// One command line that must be turned down. `message` is searched for within the output, so a row
// can give just the telling part of a longer line.
struct Refusal {
    std::string name;
    std::vector<std::string> options;
    std::string source;  // empty: the test video
    std::string out;     // relative to the work folder
    std::string message;
};

// googletest finds this by the argument's namespace and uses it to name the parameter in reports;
// without it a struct is shown as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public MosaicLoop, public testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, MessageCode1AndNoFile) {
    const Refusal& c = GetParam();
    // A source named by a row is looked for in the work folder, which is empty, so "none.mkv" is
    // sure to be missing.
    const std::string source = c.source.empty() ? video_ : (work_ / c.source).string();
    const auto r = testkit::run(with(with({kBin}, c.options), {source, work_ / c.out}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Exactly one line break: the refusal is a single line, even when the file name in it contains
    // a break itself.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(contents(work_).empty());
}

// NoCols leaves the key out and expects it to be reported as 0. LineBreakInName passes a real line
// break and expects a backslash and an "n" in its place. ListCannotBeCreated points into a folder
// that does not exist, and the file named is the list, the output name plus ".dat".
INSTANTIATE_TEST_SUITE_P(
    Jobs, Refusals,
    testing::Values(
        Refusal{"NoCols", {"width=320", "rows=2"}, "", "a.gif", "Invalid cols=0"},
        Refusal{"NegativeRows", {"width=320", "cols=2", "rows=-1"}, "", "a.gif", "Invalid rows=-1"},
        Refusal{"NoBlocks",
                {"width=320", "cols=2", "rows=2", "blocks=0"},
                "",
                "a.gif",
                "Invalid blocks=0"},
        Refusal{"MissingSource", kGrid, "none.mkv", "a.gif", "none.mkv"},
        // cols=25 is 20 columns: 140 cells for 48 frames.
        Refusal{"FewerFramesThanCells",
                {"width=320", "cols=25", "rows=7"},
                "",
                "a.gif",
                "fewer than the 140"},
        Refusal{"LineBreakInName", kGrid, "", "two\nlines.gif", "two\\nlines.gif"},
        Refusal{"NoFrames",
                {"width=320", "cols=2", "rows=2", "frames=0"},
                "",
                "a.gif",
                "Invalid frames=0: must be 1 or more"},
        Refusal{"NegativeFrames",
                {"width=320", "cols=2", "rows=2", "frames=-3"},
                "",
                "a.gif",
                "Invalid frames=-3: must be 1 or more"},
        Refusal{"ListCannotBeCreated", kGrid, "", "missing/a.gif", "missing/a.gif.dat"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MosaicLoop, RealLoopforgeMakesTheGifAndTheTemporaryFilesGo) {
    const auto r =
        testkit::run(with(with({kBin}, kGrid), {"frames=3", "delay=200", video_, work_ / "a.gif"}));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string list = (work_ / "a.gif.dat").string();
    const std::string gif = (work_ / "a.gif").string();
    // Two lines are printed: the command with its names in quotes and the delay, then the
    // program's own folder.
    EXPECT_EQ(r.out, "\"" + kBinDir + "loopforge\" \"" + list + "\" \"" + gif + "\" 200\n" +
                         kBinDir + "\n");
    EXPECT_EQ(contents(work_), std::set<std::string>{"a.gif"});
    const GifFacts facts = read_gif(gif);
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 248);
    EXPECT_EQ(facts.frames, 3);
    // GIF delays count in hundredths of a second, so delay=200, in milliseconds, becomes 20.
    EXPECT_EQ(facts.delays, std::vector<int>(3, 20));
    EXPECT_TRUE(facts.loops);
}

// header=1: every picture has the facts band on top and the same cells below it.
TEST_F(MosaicLoop, HeaderBandOnEveryPicture) {
    // The real run deletes its pictures, so the script's copies are the only ones left to look at.
    // Placed under the work folder, the program can be started as the relative "tools/mosaicloop".
    install(work_ / "tools", kCapture);
    const auto r = testkit::run(
        with(with({"tools/mosaicloop"}, kGrid), {"frames=2", "header=1", video_, "out.gif"}),
        work_);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const fs::path cap = work_ / "tools/capture";
    for (int k = 0; k < 2; ++k) {
        const cv::Mat picture =
            cv::imread((cap / ("frame_" + std::to_string(k) + ".jpg")).string());
        ASSERT_FALSE(picture.empty()) << "frame " << k;
        EXPECT_EQ(picture.cols, 320);
        // The plain canvas is 248 rows high, so whatever is above that is the band. The cell
        // rectangles are moved down by it before they are read.
        const int band = picture.rows - 248;
        EXPECT_GT(band, 0);
        EXPECT_EQ(band % 8, 0);
        // Two pictures split a cell's 12 frames into steps of 6: picture 1 shows frame 36 + 6 = 42
        // in cell 3.
        for (int cell = 0; cell < 4; ++cell)
            EXPECT_EQ(testkit::read_index(picture, kCells[cell] + cv::Point(0, band)),
                      cell * kFramesPerCell + 6 * k)
                << "frame " << k << " cell " << cell;
    }
}

// fast=1: with a keyframe at the start of every cell's stretch, both
// pictures show those keyframes (the second one's frames, 6 frames in, are
// nearer to them than to the next stretch's).
TEST_F(MosaicLoop, KeyframesOnlyShowTheStretchesKeyframes) {
    install(work_ / "tools", kCapture);
    const std::string h264 = tmp_ / "gop12.mp4";
    // The equal largest and smallest keyframe distance, with scene-cut detection off, puts
    // keyframes at 0, 12, 24 and 36 and nowhere else. An extra keyframe inside a stretch could be
    // picked instead and change the expected index.
    testkit::ffmpeg("-i '" + video_ +
                    "' -c:v libx264 -preset ultrafast -bf 3 -g 12 -keyint_min 12 "
                    "-sc_threshold 0 -crf 12 -pix_fmt yuv420p '" +
                    h264 + "'");
    const auto r = testkit::run(
        with(with({"tools/mosaicloop"}, kGrid), {"frames=2", "fast=1", h264, "out.gif"}), work_);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const fs::path cap = work_ / "tools/capture";
    // The expected index does not depend on k: cell 2 shows frame 24 in both pictures, where an
    // exact run would show 30 in the second.
    for (int k = 0; k < 2; ++k) {
        const cv::Mat picture =
            cv::imread((cap / ("frame_" + std::to_string(k) + ".jpg")).string());
        ASSERT_FALSE(picture.empty()) << "frame " << k;
        for (int cell = 0; cell < 4; ++cell)
            EXPECT_EQ(testkit::read_index(picture, kCells[cell]), cell * kFramesPerCell)
                << "frame " << k << " cell " << cell;
    }
}

TEST_F(MosaicLoop, RelativeOddNameFromAnotherFolderWithDefaults) {
    // Blanks, quotes and shell characters reach loopforge unchanged, and the
    // relative name means the caller's folder to both programs.
    const std::string out = "it's a \"loop\" $HOME; `x`.gif";
    const auto r = testkit::run(with(with({kBin}, kGrid), {video_, out}), work_);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The printed command puts quotes around the names but does not escape quotes inside them, so
    // the raw name is expected here.
    EXPECT_EQ(r.out, "\"" + kBinDir + "loopforge\" \"" + out + ".dat\" \"" + out + "\" 500\n" +
                         kBinDir + "\n");
    EXPECT_EQ(contents(work_), std::set<std::string>{out});
    const GifFacts facts = read_gif((work_ / out).string());
    // Neither frames= nor delay= was given: 10 pictures, and 500 ms stored as 50 hundredths.
    EXPECT_EQ(facts.frames, 10);
    EXPECT_EQ(facts.delays, std::vector<int>(10, 50));
    EXPECT_TRUE(facts.loops);
}

// `frames` must equal the frames= value in `options`, since the expected list and the source
// frames are worked out from it.
struct Capture {
    std::vector<std::string> options;
    int frames;
};

void PrintTo(const Capture& c, std::ostream* os) {
    *os << c.frames << " frames";
}

class Captured : public MosaicLoop, public testing::WithParamInterface<Capture> {};

// Started by a relative path: loopforge is found through that path, runs in
// the caller's folder and gets the list and the pictures at the right times.
TEST_P(Captured, ListArgumentsAndPictures) {
    const Capture& c = GetParam();
    install(work_ / "tools", kCapture);
    const auto r = testkit::run(
        with(with({"tools/mosaicloop"}, kGrid), with(c.options, {video_, "out.gif"})), work_);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "\"tools/loopforge\" \"out.gif.dat\" \"out.gif\" 200\ntools/\n");

    const fs::path cap = work_ / "tools/capture";
    // The script writes one argument per line, so this also proves that there are exactly three
    // and that no name was split.
    EXPECT_EQ(read_lines(cap / "args"),
              (std::vector<std::string>{"out.gif.dat", "out.gif", "200"}));
    // The temporary folder's path may lead through a symbolic link, so it is resolved before it is
    // compared with what the script's pwd printed.
    EXPECT_EQ(read_lines(cap / "cwd"), std::vector<std::string>{fs::canonical(work_).string()});
    // The list starts with the three-byte UTF-8 mark and its lines end in CR LF. The capturing
    // script skips those three bytes and drops the CRs before it opens the pictures.
    std::string list = "\xEF\xBB\xBF";
    for (int i = 0; i < c.frames; ++i) list += "out.gif_" + std::to_string(i) + ".jpg\r\n";
    EXPECT_EQ(testkit::read_file((cap / "list.dat").string()), list);

    // Frame k shows, in cell c, source frame c * 12 + (48 * k) / (4 * frames).
    for (int k = 0; k < c.frames; ++k) {
        const cv::Mat picture =
            cv::imread((cap / ("frame_" + std::to_string(k) + ".jpg")).string());
        ASSERT_FALSE(picture.empty()) << "frame " << k;
        EXPECT_EQ(picture.size(), cv::Size(320, 248));
        // The division rounds down: with 5 pictures, picture 3 is 144 / 20 = 7 frames into its
        // stretch, so cell 2 shows frame 24 + 7 = 31.
        for (int cell = 0; cell < 4; ++cell) {
            EXPECT_EQ(testkit::read_index(picture, kCells[cell]),
                      cell * kFramesPerCell + (kSourceFrames * k) / (4 * c.frames))
                << "frame " << k << " cell " << cell;
        }
    }
    // Nothing of ours is left: only the stand-in's copies.
    for (const auto& name : contents(work_)) EXPECT_EQ(name.rfind("tools", 0), 0u) << name;
}

// 3 divides a stretch of 12 evenly, giving offsets 0, 4 and 8; 5 does not and gives 0, 2, 4, 7 and
// 9, which exercises the rounding.
INSTANTIATE_TEST_SUITE_P(Frames, Captured,
                         testing::Values(Capture{{"frames=3", "delay=200"}, 3},
                                         Capture{{"frames=5", "delay=200"}, 5}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ within the suite.
                             return "Frames" + std::to_string(info.param.frames);
                         });

TEST_F(MosaicLoop, StartedThroughPathFindsLoopforgeOnPath) {
    const std::string self = install(work_ / "home", "");
    install(work_ / "path", kCapture);
    const char* old = std::getenv("PATH");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved = old ? old : "";
    setenv("PATH", ((work_ / "path").string() + ":" + saved).c_str(), 1);
    // execv takes the bare name relative to the working folder, like a shell
    // that found the program on PATH passes only its name.
    const auto r = testkit::run(with(with({"mosaicloop"}, kGrid), {"frames=2", video_, "o.gif"}),
                                work_ / "home");
    // The environment belongs to the whole test process, so the old value is put back before later
    // tests start programs.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // A bare program name has no folder part: loopforge is named without one, and the line for the
    // folder is empty.
    EXPECT_EQ(r.out, "\"loopforge\" \"o.gif.dat\" \"o.gif\" 500\n\n");
    EXPECT_EQ(read_lines(work_ / "path/capture/args"),
              (std::vector<std::string>{"o.gif.dat", "o.gif", "500"}));
    EXPECT_EQ(contents(work_ / "home"), std::set<std::string>{"mosaicloop"});
}

// One way for loopforge not to succeed. `message` is the text expected directly after loopforge's
// full path.
struct Failure {
    std::string name;
    std::string loopforge;  // empty: none beside mosaicloop
    std::string message;
};

void PrintTo(const Failure& c, std::ostream* os) {
    *os << c.name;
}

class LoopforgeFails : public MosaicLoop, public testing::WithParamInterface<Failure> {};

TEST_P(LoopforgeFails, Code1AndNoTemporaryFile) {
    // Installed outside the work folder, so the check for an empty folder at the end sees only
    // what the run itself left.
    const std::string self = install(tmp_.path() / "bin", GetParam().loopforge);
    const auto r = testkit::run(with(with({self}, kGrid), {"frames=2", video_, work_ / "a.gif"}));
    EXPECT_EQ(r.exit_code, 1);
    const std::string program = (tmp_.path() / "bin/loopforge").string();
    EXPECT_NE(r.out.find(program + GetParam().message), std::string::npos) << r.out;
    EXPECT_TRUE(contents(work_).empty());
}

// Covers a program that is absent, one that ends with an error code, one ended by a signal, and
// one that has execute permission but no valid format. The last literal is split after \x7f
// because the "E" would otherwise be read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(Children, LoopforgeFails,
                         testing::Values(Failure{"Missing", "", ": No such file or directory"},
                                         Failure{"ExitCode", kFails,
                                                 " ended with exit code 3 while making"},
                                         Failure{"Killed", kKillsItself, " was ended by signal 9"},
                                         Failure{"NotAProgram",
                                                 "\x7f"
                                                 "ELF garbage",
                                                 ": Exec format error"}),
                         [](const auto& info) { return info.param.name; });

// Leaves a folder at the list's name, which the run then cannot remove.
const std::string kBlocksTheList = "#!/bin/sh\nrm \"$1\" && mkdir \"$1\" && touch \"$1/x\"\n";

TEST_F(MosaicLoop, AScratchFileThatStaysFailsTheRunWithItsName) {
    const std::string self = install(tmp_.path() / "bin", kBlocksTheList);
    const std::string bin = (tmp_.path() / "bin/").string();
    const std::string list = (work_ / "a.gif.dat").string();
    const std::string gif = (work_ / "a.gif").string();
    const auto r = testkit::run(with(with({self}, kGrid), {"frames=2", video_, gif}));
    // The script itself ends with 0, so the failure comes only from the list that could not be
    // deleted.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\"" + bin + "loopforge\" \"" + list + "\" \"" + gif + "\" 500\n" + bin +
                         "\nCan't delete temporary file: " + list + "\n");
    EXPECT_EQ(r.err, "");
    // The pictures went all the same.
    EXPECT_EQ(contents(work_), (std::set<std::string>{"a.gif.dat", "a.gif.dat/x"}));
}

TEST_F(MosaicLoop, UnwritableFrameStopsTheRun) {
    fs::create_directories(work_ / "a.gif_1.jpg");  // a folder where frame 1 goes
    const auto r = testkit::run(with(with({kBin}, kGrid), {"frames=3", video_, work_ / "a.gif"}));
    EXPECT_EQ(r.exit_code, 1);
    // This is the whole output: the run stops before a loopforge command is printed.
    EXPECT_EQ(r.out, "Can't write frame file: " + (work_ / "a.gif_1.jpg").string() + "\n");
    // Frame 0 and the list were made before the failure and must be gone, while the folder that
    // was there beforehand stays.
    EXPECT_EQ(contents(work_), std::set<std::string>{"a.gif_1.jpg"});
}

TEST_F(MosaicLoop, LinksAtTheTemporaryNamesAreNeverWrittenThrough) {
    const std::string target = work_ / "target.txt";
    testkit::write_file(target, "theirs");
    // The frame link sits at index 1, so by the time it is met the list and frame 0 exist and have
    // to be cleaned up.
    const std::string list = work_ / "l.gif.dat", frame = work_ / "l.gif_1.jpg";
    const struct {
        std::string link;
        std::string line;
    } cases[] = {
        {list, "Can't create frame list file: " + list},
        {frame, "Can't write frame file: " + frame},
    };
    for (const auto& c : cases) {
        // A relative target is resolved from the link's own folder, so the link leads to the file
        // whose content is checked below.
        fs::create_symlink("target.txt", c.link);
        const auto r =
            testkit::run(with(with({kBin}, kGrid), {"frames=3", video_, work_ / "l.gif"}));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_NE(r.err.find(c.link + " is a symbolic link, not a file"), std::string::npos)
            << r.err;
        EXPECT_EQ(testkit::read_file(target), "theirs");
        // is_symlink looks at the link and not at its target, so this shows that the clean-up did
        // not delete a name the run had not made.
        EXPECT_TRUE(fs::is_symlink(c.link));
        // Removes the link, not the target, so that the next case starts with only target.txt in
        // the folder.
        fs::remove(c.link);
        EXPECT_EQ(contents(work_), std::set<std::string>{"target.txt"});  // nothing left behind
    }
}

class Interrupted : public MosaicLoop, public testing::WithParamInterface<int> {};

TEST_P(Interrupted, TemporaryFilesGoAndLoopforgeIsToldToo) {
    const int sig = GetParam();
    const fs::path bin = tmp_.path() / "bin";
    const std::string self = install(bin, kWaits);
    std::vector<std::string> args = with(with({self}, kGrid), {"frames=2", video_, "a.gif"});
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
    // The null pointer ends the array, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Started with default handling of both signals, in the work folder, its
    // output discarded.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across a program start, and TempFiles leaves it so. If the
    // test runner were started with SIGINT ignored, the run would never react to it; resetting
    // both signals rules that out. The set has no effect without the flag.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const fs::path old_cwd = fs::current_path();
    // The child inherits the folder current at the spawn, which is what makes "a.gif" land in the
    // work folder. It is a setting of the whole process, so it is put back at once.
    fs::current_path(work_);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    fs::current_path(old_cwd);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Checked only after the folder is restored and the spawn objects are released, because a
    // failed ASSERT leaves the function.
    ASSERT_EQ(err, 0);

    // The script creates this file after setting its traps. A signal sent earlier could end it
    // before it is able to note anything.
    const bool started = wait_for_file(bin / "started", std::chrono::seconds(60));
    // Shows that there was something to remove; otherwise the empty folder at the end would prove
    // little.
    EXPECT_TRUE(fs::exists(work_ / "a.gif.dat"));
    kill(pid, sig);
    const int status = testkit::wait(pid);
    // Checked after the signal and the wait, so a run that never got this far is still ended and
    // collected.
    ASSERT_TRUE(started);
    // The handler restores the default action and raises the signal again, so the parent sees a
    // death by that signal and not an exit code.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    // mosaicloop passes the signal on but does not wait for loopforge in its handler, so the
    // script's note may appear after mosaicloop has ended.
    EXPECT_TRUE(wait_for_file(bin / "forwarded", std::chrono::seconds(10)));
    EXPECT_EQ(read_lines(bin / "forwarded"),
              std::vector<std::string>{sig == SIGINT ? "INT" : "TERM"});
    EXPECT_TRUE(contents(work_).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "INT" : "TERM"; });

}  // namespace

namespace {

// A .webp output: the keys reach loopforge before the list, the pictures go
// over as PNG, and the loop Chromium shows holds exactly those pictures.
TEST_F(MosaicLoop, WebpOutputHandsPngPicturesAndKeysToLoopforge) {
    // The capturing stand-in, reading the list after the keys.
    std::string capture = kCapture;
    // Inserted after the line that records the arguments, so all five are kept. Two shifts then
    // drop the keys, and $1 is the list again, as the rest of the script expects.
    capture.insert(capture.find("pwd >"), "while [ $# -gt 3 ]; do shift; done\n");
    install(work_ / "tools", capture);
    const auto captured = testkit::run(
        with(with({"tools/mosaicloop"}, kGrid),
             {"frames=3", "delay=130", "quality=150", "lossless=1", video_, "out.webp"}),
        work_);
    EXPECT_EQ(captured.exit_code, 0) << captured.out;
    EXPECT_EQ(captured.out,
              "\"tools/loopforge\" quality=100 lossless=1 \"out.webp.dat\" \"out.webp\" 130\n"
              "tools/\n");
    // Too high a quality is lowered to 100 and noted on stderr; the run goes on with the changed
    // value.
    EXPECT_NE(captured.err.find("quality 150 changed to 100"), std::string::npos) << captured.err;
    const fs::path cap = work_ / "tools/capture";
    EXPECT_EQ(
        read_lines(cap / "args"),
        (std::vector<std::string>{"quality=100", "lossless=1", "out.webp.dat", "out.webp", "130"}));
    std::string list = "\xEF\xBB\xBF";
    std::vector<std::string> pictures;
    for (int k = 0; k < 3; ++k) {
        list += "out.webp_" + std::to_string(k) + ".png\r\n";
        // The stand-in copied each under a .jpg name; PNG inside, pixel for pixel.
        const fs::path png = cap / ("frame_" + std::to_string(k) + ".png");
        // The name is put right because the browser page is handed these files further down.
        fs::rename(cap / ("frame_" + std::to_string(k) + ".jpg"), png);
        pictures.push_back(png.string());
        const cv::Mat picture = cv::imread(png.string());
        ASSERT_EQ(picture.size(), cv::Size(320, 248));
        // A PNG file has the letters "PNG" as its second to fourth bytes, so this tells the real
        // format whatever the file is called.
        EXPECT_EQ(testkit::read_file(png.string()).substr(1, 3), "PNG");
        for (int cell = 0; cell < 4; ++cell) {
            // 48 * k / 12 gives offsets 0, 4 and 8. Cell 1 thus shows frames 12, 16 and 20.
            EXPECT_EQ(testkit::read_index(picture, kCells[cell]),
                      cell * kFramesPerCell + (kSourceFrames * k) / 12);
        }
    }
    EXPECT_EQ(testkit::read_file((cap / "list.dat").string()), list);

    // The real loopforge: Chromium shows those three pictures, 130 ms each, forever.
    const auto real = testkit::run(with(
        with({kBin}, kGrid), {"frames=3", "delay=130", "lossless=1", video_, work_ / "a.WEBP"}));
    // The upper-case extension must select WebP as well. An ASSERT, since the browser has nothing
    // to show without the file.
    ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
    // Nothing of the run's own is left beside the loop.
    for (const auto& name : contents(work_))
        EXPECT_TRUE(name == "a.WEBP" || name.rfind("tools", 0) == 0) << name;
    // The loop comes first and the pictures follow, separated by "|". The paths are encoded so
    // that no character in them can be taken for a separator.
    std::string url = std::string("file://") + testkit::kAnimFramesPage + "#" +
                      testkit::url_encoded((work_ / "a.WEBP").string());
    for (const auto& p : pictures) url += "|" + testkit::url_encoded(p);
    const std::string shown = testkit::browser_result(url);
    // One line per picture; 130 ms appears as 130000, so the durations are in microseconds.
    EXPECT_EQ(shown,
              "frames 3\nrepetition Infinity\n130000 BGRA 100.000 0\n130000 BGRA 100.000 0\n"
              "130000 BGRA 100.000 0");
}

// The WebP keys change nothing for a GIF: the same command line, with a note.
TEST_F(MosaicLoop, WebpKeysLeaveTheGifAlone) {
    install(work_ / "tools", kCapture);
    const auto r = testkit::run(
        with(with({"tools/mosaicloop"}, kGrid), {"frames=2", "quality=50", video_, "out.gif"}),
        work_);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The quality key is missing from the command, and 500 is the default delay.
    EXPECT_EQ(r.out, "\"tools/loopforge\" \"out.gif.dat\" \"out.gif\" 500\ntools/\n");
    EXPECT_NE(r.err.find("quality= has no effect on a GIF"), std::string::npos) << r.err;
    EXPECT_EQ(read_lines(work_ / "tools/capture/args"),
              (std::vector<std::string>{"out.gif.dat", "out.gif", "500"}));
}

}  // namespace
