/*
 * Runs the built mosaicreel program on small videos and judges it from outside: by exit code,
 * standard output, the files it leaves and the pictures in them. The source video carries a
 * readable index in its frames, so a picture in the wall can be traced back to a source frame
 * number. Most picture checks take the same path: run() makes the wall with an info file,
 * layout_of() takes the cell rectangles from that file, and shown() reads one index per cell. The
 * source is made once and shared, while each test writes into a folder of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// Compared with the whole of standard output, so it must match the text in reel.cpp byte for byte;
// that file keeps its own copy, and a change to one needs the same change here.
const char* const kUsage =
    "Usage: mosaicreel.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[active_cell_color=] [outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] "
    "[label_type=] [label_place=] [label_value=] [ending_frames=] [fourcc=] infile outfile\n";

// Source: 60 frames of 160 x 120 at 25 fps; on 3 x 2 cells every cell plays 10.
constexpr int kFrames = 60, kPerCell = 10;

// Cell geometry in pixels: one size shared by all cells, one x per column and one y per row.
// Pairing a top with a left gives the corner of one cell.
struct Layout {
    int dx = 0, dy = 0;
    std::vector<int> left, top;
};

// "12,148,284" gives {12, 148, 284}. An empty list gives no numbers, and an item that is not a
// number makes stoi throw, which fails the test.
std::vector<int> numbers(const std::string& list) {
    std::vector<int> v;
    std::stringstream s(list);
    for (std::string n; std::getline(s, n, ',');) v.push_back(std::stoi(n));
    return v;
}

// The KEY=value lines of an info file.
std::map<std::string, std::string> info_lines(const std::string& path) {
    std::map<std::string, std::string> lines;
    std::stringstream s(testkit::read_file(path));
    for (std::string line; std::getline(s, line);) {
        // getline removes the line feed alone; a carriage return left at the end would become part
        // of the value and break comparisons such as COLS against "3".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first '=' splits the line, so a value may hold further ones. Lines without any are
        // skipped, and a repeated key keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
}

// at() throws on a missing key, so an incomplete info file fails the test here instead of passing
// on rectangles of size 0.
Layout layout_of(const std::string& info_path) {
    auto lines = info_lines(info_path);
    Layout l;
    l.dx = std::stoi(lines.at("DX"));
    l.dy = std::stoi(lines.at("DY"));
    l.left = numbers(lines.at("LEFT"));
    l.top = numbers(lines.at("TOP"));
    return l;
}

// Index shown by every cell (row-major) of every frame.
std::vector<std::vector<int>> shown(const std::string& video, const Layout& l) {
    std::vector<std::vector<int>> frames;
    for (const cv::Mat& f : testkit::read_all_frames(video)) {
        std::vector<int> cells;
        // Rows outside and columns inside put the cell of row r and column c at r * columns + c:
        // on 3 x 2 cells, index 4 is the middle of the second row.
        for (int y : l.top)
            for (int x : l.left)
                cells.push_back(testkit::read_index(f, cv::Rect(x, y, l.dx, l.dy)));
        frames.push_back(cells);
    }
    return frames;
}

// The static members hold the source, made once before the first test. The framework builds a new
// fixture object for each test, so out_ starts empty, which the checks for an empty folder rely
// on. video_ must stay unchanged: tests that cut a source or name it as the output work on a copy.
class Mosaicreel : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        video_ = *dir_ / "index.avi";
        testkit::write_index_video(video_, kFrames, 160, 120, 25);
    }
    static void TearDownTestSuite() { delete dir_; }

    // Takes the arguments by value, so putting the program's path in front leaves the caller's
    // list as it was.
    static testkit::RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), testkit::program("mosaicreel"));
        return testkit::run(args);
    }

    // Codec name of the first video stream, as ffprobe reports it.
    static std::string codec_of(const std::string& path) {
        // The csv=p=0 form prints the bare codec name without a section prefix; the line end after
        // it is stripped so that the result compares equal to a plain name.
        auto r = testkit::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                               "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
        while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
        return r.out;
    }

    // A pointer, because the folder is to be created by SetUpTestSuite and not during static
    // initialisation; TearDownTestSuite has to delete it by hand.
    static testkit::TempDir* dir_;
    static std::string video_;
    testkit::TempDir out_;
};

testkit::TempDir* Mosaicreel::dir_ = nullptr;
std::string Mosaicreel::video_;

// Fewer than two file names bring the usage text and exit code 0. Two names without width= or
// height= are a failed run: no text on standard output and exit code 255.
TEST_F(Mosaicreel, UsageTextAndMissingSize) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"only_one"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kUsage);
    }
    // The run returns -1 for these, and a process status keeps the low eight bits, hence 255.
    for (auto args : {std::vector<std::string>{"cols=3", "rows=2", video_, out_ / "a.avi"},
                      std::vector<std::string>{video_, out_ / "a.avi"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

// Cell k of output frame t shows source frame k * F + t (one block): the cells
// are placed once and then read on, never placed again.
TEST_F(Mosaicreel, EveryCellPlaysItsOwnStretch) {
    // `expected` gives the source frame cell k must show in output frame t, or -1 for a black
    // cell.
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::function<int(int k, int t)> expected;
    };
    // With one block, cell 2 shows source frame 23 at t = 3; with two blocks it starts at 10 and
    // shows 13. With ending_frames=15, cell 4 shows 44 at t = 4 and is black from t = 5, where 45
    // would be due.
    const Case cases[] = {
        {"one block", {}, [](int k, int t) { return k * kPerCell + t; }},
        // Two blocks of 5 frames: set(0) puts cell k at 5k, from where it reads on.
        {"two blocks", {"blocks=2"}, [](int k, int t) { return k * 5 + t; }},
        // No cell shows frames 45 and on: cell 4 goes black after 5 frames and
        // cell 5 starts at that cap, black throughout.
        {"ending frames",
         {"ending_frames=15"},
         [](int k, int t) { return k * kPerCell + t < 45 ? k * kPerCell + t : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // FFV1 is lossless, so encoding the wall does not blur the indexes. The cases share this
        // name, and each run replaces the wall of the one before.
        const std::string out = out_ / "wall.mkv";
        // Without labels a black cell reads as black.
        std::vector<std::string> args = {"width=400",   "cols=3",      "rows=2",
                                         "fourcc=FFV1", "info_file=1", "label_type=0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {video_, out});
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const auto frames = shown(out, layout_of(out + ".info"));
        // 60 frames over 6 cells make 10. Stopping here on a wrong count also keeps frames[t]
        // below inside the vector.
        ASSERT_EQ(frames.size(), static_cast<size_t>(kPerCell));
        for (int t = 0; t < kPerCell; ++t)
            for (int k = 0; k < 6; ++k)
                EXPECT_EQ(frames[t][k], c.expected(k, t)) << "t " << t << " k " << k;
    }
}

// The kind of file users bring: H.264 with B-frames, cells starting between
// keyframes.
TEST_F(Mosaicreel, CellsStartOnTheirFrameInAnH264Source) {
    const std::string source = out_ / "b_frames.mp4";
    testkit::write_index_video_h264(source, 48, 160, 120, 25, 9);
    const std::string out = out_ / "wall.mkv";
    // An empty value still asks for the info file, which layout_of() needs. Labels may stay on, as
    // no cell is expected to be black here.
    auto r = run({"width=400", "cols=2", "rows=2", "fourcc=FFV1", "info_file=", source, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto frames = shown(out, layout_of(out + ".info"));
    // 48 frames over 4 cells: the cells start at frames 0, 12, 24 and 36.
    ASSERT_EQ(frames.size(), 12u);
    for (int t = 0; t < 12; ++t)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(frames[t][k], 12 * k + t) << "t " << t << " k " << k;
}

// Files whose own figures are far from their pictures: a fragmented MP4 that
// calls itself endless, Matroska with a millisecond time base and no rate.
// The wall lasts as long as the pictures do, and the last cell ends on the
// last picture.
TEST_F(Mosaicreel, FilesWhoseFiguresAreFarFromTheirPictures) {
    const std::string h264 = out_ / "b_frames.mp4", mpeg4 = out_ / "mpeg4.avi";
    testkit::write_index_video_h264(h264, 48, 160, 120, 25, 12);
    const std::string endless = out_ / "endless.mp4", norate = out_ / "norate.mkv";
    // Stream copy keeps the H.264 pictures as they are and changes the container alone. The paths
    // are quoted because the helper takes its arguments as one string.
    testkit::ffmpeg("-i '" + h264 + "' -c copy -movflags frag_keyframe+empty_moov '" + endless +
                    "'");
    testkit::mark_mp4_duration_unknown(endless);
    testkit::ffmpeg("-i '" + h264 + "' -c:v mpeg4 -q:v 1 '" + mpeg4 + "'");
    ASSERT_TRUE(testkit::remux_without_rate(mpeg4, norate));
    for (const std::string& source : {endless, norate}) {
        const std::string out = out_ / "wall.mkv";
        auto r = run({"width=400", "cols=2", "rows=2", "fourcc=FFV1", "info_file=1", "label_type=0",
                      source, out});
        ASSERT_EQ(r.exit_code, 0) << source << ": " << r.out;
        // No fps= is given, so this is the rate found for the source itself; it must come out as
        // 25 even for the file that states none.
        EXPECT_EQ(info_lines(out + ".info").at("FPS"), "25.000000") << source;
        const auto frames = shown(out, layout_of(out + ".info"));
        // Trusting a wrong duration would change this count. With 12 frames per cell, the last
        // cell ends on 12 * 3 + 11 = 47, the last of the 48 pictures.
        ASSERT_EQ(frames.size(), 12u) << source;
        for (int t = 0; t < 12; ++t)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(frames[t][k], 12 * k + t) << source << " t " << t << " k " << k;
    }
}

// A source cut short still reports all its frames: the cells that run out show
// black, and the video keeps its length.
TEST_F(Mosaicreel, SourceWithFewerFramesThanReported) {
    const std::string source = out_ / "cut.avi";
    fs::copy_file(video_, source);
    // Cutting the tail leaves the header at the front of the file, with the frame count written
    // for the whole video.
    fs::resize_file(source, fs::file_size(source) / 2);
    const std::string out = out_ / "wall.mkv";
    auto r = run({"width=400", "cols=3", "rows=2", "fourcc=FFV1", "info_file=1", "label_type=0",
                  source, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto frames = shown(out, layout_of(out + ".info"));
    ASSERT_EQ(frames.size(), static_cast<size_t>(kPerCell));
    // Cell 0 plays frames 0 to 9, inside the part that is left, and cell 5 would start at frame
    // 50, beyond it. The cells between are not checked, since where the cut falls among the frames
    // depends on their encoded sizes.
    for (int t = 0; t < kPerCell; ++t) {
        EXPECT_EQ(frames[t][0], t);
        EXPECT_EQ(frames[t][5], -1);
    }
}

TEST_F(Mosaicreel, FrameCountSizeAndRate) {
    struct Case {
        std::vector<std::string> options;
        int width, height;  // 0: any multiple of 8
        double fps;
    };
    // 1001 leaves 1 when divided by 8 and rises seven steps to 1008; 500 leaves 4 and rises to
    // 504. A size not given follows from the layout, so the test asks no more than a multiple of 8
    // of it.
    const Case cases[] = {
        {{"width=400"}, 400, 0, 25},
        {{"width=1001"}, 1008, 0, 25},  // raised to a multiple of 8 before the layout
        {{"width=320", "height=500"}, 320, 504, 25},
        {{"height=200", "fps=30"}, 0, 200, 30},
        {{"width=400", "fps=12.5"}, 400, 0, 12},  // a whole number, like atoi
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options.back());
        const std::string out = out_ / "size.avi";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"cols=3", "rows=2", video_, out});
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // Naming the backend makes the reported size and rate come from FFmpeg, whatever other
        // backends OpenCV has.
        cv::VideoCapture cap(out, cv::CAP_FFMPEG);
        ASSERT_TRUE(cap.isOpened());
        const int w = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
        const int h = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
        if (c.width) {
            EXPECT_EQ(w, c.width);
        }
        if (c.height) {
            EXPECT_EQ(h, c.height);
        }
        EXPECT_EQ(w % 8, 0);
        EXPECT_EQ(h % 8, 0);
        EXPECT_DOUBLE_EQ(cap.get(cv::CAP_PROP_FPS), c.fps);
        // fps= changes how fast the wall plays and not how many frames it has, so the count is 10
        // in all five cases.
        EXPECT_EQ(testkit::read_all_frames(out).size(), static_cast<size_t>(kPerCell));
    }
}

TEST_F(Mosaicreel, InfoFileOnlyWhenAskedFor) {
    const std::string out = out_ / "wall.avi";
    auto r = run({"width=400", "cols=3", "rows=2", video_, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".info"));

    // The value "no" asks for the file as well: giving the key is what counts. The wall of the
    // first run is replaced.
    r = run({"width=400", "cols=3", "rows=2", "fps=30", "info_file=no", video_, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto lines = info_lines(out + ".info");
    EXPECT_EQ(lines.at("COLS"), "3");
    EXPECT_EQ(lines.at("ROWS"), "2");
    EXPECT_EQ(lines.at("WIDTH"), "400");
    // The last source frame, counted from 0 in a video of 60. FPS below is the rate asked for, not
    // the source's 25.
    EXPECT_EQ(lines.at("END"), "59");
    EXPECT_EQ(lines.at("FPS"), "30.000000");
}

TEST_F(Mosaicreel, InfoFileThatCannotBeWrittenLeavesTheVideo) {
    const std::string out = out_ / "wall.avi";
    // A file cannot take the place of a folder, whatever rights the test runs with.
    fs::create_directory(out + ".info");  // a folder where the file would go
    auto r = run({"width=400", "cols=3", "rows=2", "info_file=1", video_, out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Can't write info file: " + out + ".info\n");
    // The video is committed before the info file is begun, so the later failure leaves it
    // complete.
    EXPECT_EQ(testkit::read_all_frames(out).size(), static_cast<size_t>(kPerCell));
}

// Exit code 254 is the -2 that goes with "Can't open output file!", cut to eight bits. A missing
// folder and a codec the writer refuses end the same way.
TEST_F(Mosaicreel, OutputThatCannotBeOpened) {
    const std::string missing = out_ / "no-such-folder";
    for (auto codec : {"", "fourcc=FFV1"}) {
        auto r = run(
            {"width=400", "cols=3", "rows=2", "info_file=1", codec, video_, missing + "/wall.mp4"});
        EXPECT_EQ(r.exit_code, 254);
        EXPECT_EQ(r.out, "Can't open output file!\n");
    }
    // A code the writer does not offer.
    auto r = run(
        {"width=400", "cols=3", "rows=2", "info_file=1", "fourcc=zzzz", video_, out_ / "wall.avi"});
    EXPECT_EQ(r.exit_code, 254);
    EXPECT_EQ(r.out, "Can't open output file!\n");
    // Covers three things at once: no video or partial file, no info file, and no folder created
    // for the missing path.
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(Mosaicreel, DefaultCodecFollowsTheExtension) {
    struct Case {
        const char* name;
        const char* codec;
    };
    // The upper-case MOV checks that the extension's case does not matter.
    for (const Case& c :
         {Case{"wall.mp4", "h264"}, Case{"wall.MOV", "h264"}, Case{"wall.mkv", "h264"},
          Case{"wall.avi", "mjpeg"}, Case{"wall.webm", "vp8"}}) {
        const std::string out = out_ / c.name;
        auto r = run({"width=160", "cols=3", "rows=2", video_, out});
        ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
        EXPECT_EQ(codec_of(out), c.codec) << c.name;
        EXPECT_EQ(testkit::read_all_frames(out).size(), static_cast<size_t>(kPerCell)) << c.name;
    }
}

TEST_F(Mosaicreel, GivenCodecTakesItsFirstFourCharacters) {
    const std::string out = out_ / "wall.avi";
    auto r = run({"width=160", "cols=3", "rows=2", "fourcc=FFV1-lossless", video_, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(codec_of(out), "ffv1");

    // Codes of no and of three characters, both below the four needed.
    for (auto code : {"fourcc=", "fourcc=MJP"}) {
        r = run({"width=160", "cols=3", "rows=2", code, video_, out_ / "short.avi"});
        EXPECT_EQ(r.exit_code, 1) << code;
        // Adding 7 skips "fourcc=", leaving the value the message must quote.
        EXPECT_EQ(r.out, "Invalid fourcc=" + std::string(code + 7) +
                             ": a codec code has four characters\n");
        EXPECT_FALSE(fs::exists(out_ / "short.avi"));
    }
}

// Refused jobs print one line, exit with 1 and leave no file behind.
TEST_F(Mosaicreel, RefusalsCreateNoOutput) {
    struct Case {
        std::vector<std::string> args;  // before the file names
        std::string source;
        std::string message_part;
    };
    const std::string missing = out_ / "missing.avi";
    // For 8 x 8 cells, 60 frames cannot give each of the 64 cells even one. Each message must name
    // what was wrong: the key with its value, the size or the source path.
    const Case cases[] = {
        {{"width=400", "cols=0", "rows=2"}, video_, "cols=0"},
        {{"width=400", "cols=3", "rows=-1"}, video_, "rows=-1"},
        {{"width=400", "cols=3", "rows=2", "blocks=0"}, video_, "blocks=0"},
        {{"width=400", "cols=3", "rows=2"}, missing, missing},
        {{"width=400", "cols=8", "rows=8"}, video_, video_},  // 60 frames, 64 cells
        {{"width=16", "cols=3", "rows=2"}, video_, "16"},     // cells do not fit
        {{"width=400", "cols=3", "rows=2", "fps=-5"}, video_, "fps=-5"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // With info_file=1 the check for an empty folder covers both outputs.
        args.insert(args.end(), {"info_file=1", c.source, out_ / "wall.avi"});
        auto r = run(args);
        SCOPED_TRACE(r.out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find(c.message_part), std::string::npos);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        EXPECT_TRUE(fs::is_empty(out_.path()));
    }
}

TEST_F(Mosaicreel, RefusesToWriteOverItsSource) {
    const std::string source = out_ / "clip.avi";
    // A copy, so that a failing refusal could not destroy the source the other tests share.
    fs::copy_file(video_, source);
    auto r = run({"width=400", "cols=3", "rows=2", source, source});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Output file " + source + " would overwrite the source file\n");
    // A message alone would not prove the refusal came in time; equal bytes do.
    EXPECT_EQ(testkit::read_file(source), testkit::read_file(video_));
}

// The key is taken (it is no file name and no unknown word) and changes no byte.
TEST_F(Mosaicreel, ActiveCellColourIsTakenAndChangesNothing) {
    const std::string a = out_ / "a.avi", b = out_ / "b.avi";
    const auto plain = run({"width=400", "cols=3", "rows=2", "fourcc=FFV1", video_, a});
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    const auto coloured =
        run({"width=400", "cols=3", "rows=2", "fourcc=FFV1", "active_cell_color=255", video_, b});
    ASSERT_EQ(coloured.exit_code, 0) << coloured.out;
    EXPECT_EQ(coloured.out, plain.out);
    EXPECT_NE(coloured.err.find("active_cell_color= has no effect"), std::string::npos)
        << coloured.err;
    // The two runs differ in the one key, so any difference in the bytes would be its effect. The
    // note about it goes to standard error.
    EXPECT_EQ(testkit::read_file(b), testkit::read_file(a));
}

}  // namespace

namespace {

// The index of an MP4 stays where the writer puts it (at the end) unless
// faststart=1 asks for it at the front; the frames are the same either way.
TEST_F(Mosaicreel, IndexAtTheFrontOnlyWhenAskedFor) {
    const std::string plain = out_ / "plain.mp4", front = out_ / "front.mp4";
    auto r = run({"width=320", "cols=2", "rows=2", "fourcc=mp4v", video_, plain});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    r = run({"width=320", "cols=2", "rows=2", "fourcc=mp4v", "faststart=1", video_, front});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string a = testkit::read_file(plain), b = testkit::read_file(front);
    for (const std::string* bytes : {&a, &b}) {
        // find() returns the largest value when nothing is found, so without these checks a file
        // lacking "moov" would pass the first comparison below and one lacking "mdat" the second.
        ASSERT_NE(bytes->find("moov"), std::string::npos);
        ASSERT_NE(bytes->find("mdat"), std::string::npos);
    }
    EXPECT_GT(a.find("moov"), a.find("mdat"));
    EXPECT_LT(b.find("moov"), b.find("mdat"));
    const auto frames_a = testkit::read_all_frames(plain),
               frames_b = testkit::read_all_frames(front);
    // Checked first so that frames_b[k] stays in range. A largest difference of 0 then means that
    // no pixel changed when the index moved.
    ASSERT_EQ(frames_a.size(), frames_b.size());
    for (size_t k = 0; k < frames_a.size(); ++k)
        EXPECT_EQ(cv::norm(frames_a[k], frames_b[k], cv::NORM_INF), 0) << k;
}

}  // namespace
