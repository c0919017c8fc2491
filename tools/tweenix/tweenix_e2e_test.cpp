// Runs the real program on small clips that the tests write themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/tweenix/inbetween.h"
#include "tools/tweenix/motion.h"

namespace {

namespace fs = std::filesystem;
using testkit::RunResult;
using testkit::TempDir;

// Drives the built tweenix program as a separate process and checks its exit code, its printed
// lines and the frames it writes. Helpers make synthetic clips with a known motion and store them
// with the lossless FFV1 codec, so that decoded frames can be compared byte for byte with the
// matrices they came from. The tests then run the program, parse its text and index into the
// output, where source frame k sits at position k * ratio and the in-between frames fill the
// places between. Expected in-between frames come from calling the motion and in-between functions
// directly, from plain copies at a cut, or from a pan measured in pixels.
constexpr char kUsage[] =
    "tweenix.exe [width=] [height=] [begin_time=] [end_time=] [fourcc=] [fps=] [ratio=] "
    "input_video output_video\n"
    "Example: tweenix.exe fourcc=MJPG fps=30 ratio=2 source.mp4 destination.avi\n"
    "Example: tweenix.exe begin_time=10 end_time=25 fourcc=DIVX ratio=5 source.mp4 "
    "destination.avi\n";

// The list is taken by value, so putting the program's path in front leaves the caller's options
// as they were.
RunResult run_tweenix_binary(std::vector<std::string> args) {
    args.insert(args.begin(), testkit::program("tweenix"));
    return testkit::run(args);
}

// A view of a random picture that moves by (vx, vy) pixels a frame: frame k
// shows at (x + k * vx, y + k * vy) what frame 0 shows at (x, y).
std::vector<cv::Mat> pan_frames(int frames, int w, int h, int vx, int vy, uint64_t seed = 12345) {
    // The margin on both sides has room for the whole pan in either direction. With 4 frames and
    // vx = 3 it is 12 pixels, and the windows start at x = 12, 9, 6 and 3; with vy = -2 it is 8,
    // and they start at y = 8, 10, 12 and 14.
    const int mx = std::abs(vx) * frames, my = std::abs(vy) * frames;
    cv::Mat big(h + 2 * my, w + 2 * mx, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    std::vector<cv::Mat> out;
    // The window moves against the motion, so that the content moves with it. The clone gives each
    // frame its own tightly packed rows, which matters because a test passes the bare data pointer
    // with a width and height but no stride.
    for (int k = 0; k < frames; ++k)
        out.push_back(big(cv::Rect(mx - k * vx, my - k * vy, w, h)).clone());
    return out;
}

// The list must not be empty, since at(0) throws then. A failed assertion here leaves only this
// helper, not the calling test. The clip is finished when the writer goes out of scope on return,
// so callers can read it at once.
void write_clip(const std::string& path, const std::vector<cv::Mat>& frames, double fps) {
    cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), fps,
                      frames.at(0).size(), true);
    ASSERT_TRUE(w.isOpened()) << path;
    for (const cv::Mat& f : frames) w << f;
}

double fps(const std::string& path) {
    return cv::VideoCapture(path, cv::CAP_FFMPEG).get(cv::CAP_PROP_FPS);
}

// Size and type are compared first because cv::norm raises an error for matrices that do not
// match. A largest difference of 0 means that all channel values are equal.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A newline at the end of the text adds no empty line, so the last element is the last line
// printed. Empty text gives an empty list.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A shift in whole pixels of the source frame, as the program prints it.
struct Motion {
    int DX, DY;
};

std::vector<Motion> motion_lines(const std::string& out) {
    std::vector<Motion> m;
    for (const std::string& line : split_lines(out)) {
        int DX = 0, DY = 0;
        double d = 0;
        // Lines that do not yield all three numbers, such as the header, progress and cut lines,
        // are skipped. The difference value has to parse but is then dropped:
        // "dx=3\tdy=-2\td=0.000000" gives {3, -2}.
        if (std::sscanf(line.c_str(), "dx=%d\tdy=%d\td=%lf", &DX, &DY, &d) == 3)
            m.push_back({DX, DY});
    }
    return m;
}

// Gives each test a fresh folder with a six-frame clip of 64x48 at 10 frames a second, moving one
// pixel to the right per frame. At that rate a time of 0.1 seconds is one frame, which the option
// table relies on.
class TweenixRun : public testing::Test {
  protected:
    void SetUp() override {
        source_ = pan_frames(6, 64, 48, 1, 0);
        write_clip(in_, source_, 10);
    }
    // The folder must stay declared before the two paths, because members are initialised in this
    // order and the paths are built from it.
    TempDir dir_;
    std::string in_ = dir_ / "in.avi";
    std::string out_ = dir_ / "out.avi";
    std::vector<cv::Mat> source_;
};

// Too few names count as a request for help: the exit code is 0 and nothing but the usage is
// printed.
TEST(TweenixUsage, FewerThanTwoFileNamesPrintTheUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"in.avi"}}) {
        const RunResult r = run_tweenix_binary(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kUsage);
    }
}

TEST_F(TweenixRun, RefusesBeforeWritingAnything) {
    const std::string raw = dir_ / "raw.mjpeg";  // a stream that knows no frame count
    ASSERT_EQ(std::system(("timeout -k 5 180 ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "testsrc2=size=64x48:rate=10 -frames:v 5 -c:v mjpeg -f mjpeg '" +
                           raw + "'")
                              .c_str()),
              0);
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the whole output, or its last line when it starts with "..."
    };
    // One character above the upper limit of 99, as "MJP" is one below the lower limit of 4, so
    // both ends of the range are covered.
    const std::string long_cc(100, 'X');
    // The last case spells the input's path in another way, so comparing the two names as text
    // would not notice that they are the same file.
    const Case cases[] = {
        {{dir_ / "missing.avi", out_}, "Input file not opened!\n"},
        {{"fourcc=MJP", in_, out_}, "Invalid fourcc \"MJP\": it must have 4 to 99 characters!\n"},
        {{"fourcc=" + long_cc, in_, out_},
         "Invalid fourcc \"" + long_cc + "\": it must have 4 to 99 characters!\n"},
        {{"width=-8", in_, out_}, "Invalid width -8: it is negative!\n"},
        {{"height=-1", "width=32", in_, out_}, "Invalid height -1: it is negative!\n"},
        {{raw, out_}, "...Input file " + raw + " reports -2147483648 frames!"},
        {{in_, dir_ / "no-such-folder/out.avi"},
         "64x48@10.000000 (6 frames)\nOutput file not opened!\n"},
        {{in_, dir_ / "./in.avi"}, "...Output file " + dir_ / "./in.avi" + " is the input file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RunResult r = run_tweenix_binary(c.args);
        EXPECT_EQ(r.exit_code, 1);
        // With the "..." prefix, lines printed before the message are left open; without it the
        // whole output has to match.
        if (c.want.rfind("...", 0) == 0)
            EXPECT_EQ(split_lines(r.out).back(), c.want.substr(3)) << r.out;
        else
            EXPECT_EQ(r.out, c.want);
        // The cases share one output path, so a file left by any of them would show up here.
        EXPECT_FALSE(fs::exists(out_));
    }
    EXPECT_EQ(testkit::read_all_frames(in_).size(), 6u);  // the source is untouched
}

// Every source frame in order with ratio - 1 in-between frames after each but
// the last, built from the motion that the run printed for that pair.
TEST_F(TweenixRun, WritesSourceAndInbetweenFramesInOrder) {
    const RunResult r = run_tweenix_binary({"fourcc=FFV1", "ratio=3", in_, out_});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::vector<std::string> lines = split_lines(r.out);
    // One header, five motion lines for the five pairs, and the closing line.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines.front(), "64x48@10.000000 (6 frames)");
    EXPECT_EQ(lines.back(), "Finished!");
    EXPECT_EQ(r.out.find('\033'), std::string::npos);  // no cursor moves into a pipe

    // The printed motion is the one the search finds, carried from pair to pair.
    const std::vector<Motion> motion = motion_lines(r.out);
    ASSERT_EQ(motion.size(), 5u);
    // Three bytes for each pixel of the 500x300 thumbnails on which the motion is searched.
    std::vector<std::uint8_t> prev(3 * 500 * 300), cur(prev.size());
    tweenix::resample_image(source_[0].data, 64, 48, prev.data(), 500, 300);
    // Declared outside the loop because find_motion takes them by reference and the result of one
    // pair goes into the search for the next. Resetting them for each pair could lead to other
    // results than the program's.
    int dx = 0, dy = 0;
    for (int k = 0; k < 5; ++k) {
        tweenix::resample_image(source_[k + 1].data, 64, 48, cur.data(), 500, 300);
        tweenix::find_motion(prev.data(), cur.data(), 500, 300, 30, 30, dx, dy);
        // The motion is found in thumbnail pixels and scaled to the source with integer division,
        // which cuts toward zero. One source pixel is 500 / 64 = 7.8 thumbnail pixels: dx = 8
        // gives 512 / 500 = 1, while dx = 7 would give 448 / 500 = 0.
        EXPECT_EQ(motion[k].DX, 64 * dx / 500) << "pair " << k;
        EXPECT_EQ(motion[k].DY, 48 * dy / 300) << "pair " << k;
        // The current thumbnail becomes the previous one without being computed again; the other
        // buffer is overwritten in the next round.
        prev.swap(cur);
    }

    const std::vector<cv::Mat> out = testkit::read_all_frames(out_);
    ASSERT_EQ(out.size(), 1u + 5 * 3);
    EXPECT_EQ(fps(out_), 10.0);
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(out[3 * k], source_[k])) << "source frame " << k;
    cv::Mat work;
    for (int k = 0; k < 5; ++k)
        for (int j = 1; j < 3; ++j) {
            // Built from the printed whole-pixel motion, so the check also shows that the program
            // moves its frames by the numbers it prints.
            tweenix::make_inbetween_frame(source_[k], source_[k + 1], motion[k].DX, motion[k].DY, j,
                                          3, work);
            EXPECT_TRUE(same(out[3 * k + j], work)) << "pair " << k << " j " << j;
        }
}

// A 500x300 source already has the thumbnail's size, so scaling does not round the motion and the
// noise matches itself exactly, with a difference of 0.
TEST(TweenixMotion, PrintsTheKnownMotionOfAThumbnailSizedSource) {
    TempDir dir;
    const std::vector<cv::Mat> source = pan_frames(4, 500, 300, 3, -2);
    write_clip(dir / "in.avi", source, 25);
    const RunResult r = run_tweenix_binary({"fourcc=FFV1", dir / "in.avi", dir / "out.avi"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              "500x300@25.000000 (4 frames)\n"
              "dx=3\tdy=-2\td=0.000000\n"
              "dx=3\tdy=-2\td=0.000000\n"
              "dx=3\tdy=-2\td=0.000000\n"
              "Finished!\n");
    // Three pairs at the default ratio of 2: 1 + 3 * 2.
    EXPECT_EQ(testkit::read_all_frames(dir / "out.avi").size(), 7u);
}

// Frame range, ratio, size and rate options: the count of written frames is
// 1 + (e - b) * ratio, and every ratio-th frame is source frame b, b + 1, ...
TEST_F(TweenixRun, OptionsChooseRangeRatioSizeAndRate) {
    struct Case {
        std::vector<std::string> options;
        std::string message;  // printed before the motion lines
        // The values expected to take effect, after out-of-range options have been corrected;
        // begin and end are source frame numbers, both included.
        int ratio, begin, end;
        cv::Size size;
        double fps;
    };
    const cv::Size full(64, 48);
    // Times are cut down to whole frames: 0.25 and 0.39 seconds are 2.5 and 3.9 frames, so frames
    // 2 and 3. Times past the end, even 1e300, stop at frame 5. An end before the begin leaves the
    // single frame at the begin, as with 0.4 and 0.1. With 0.1 and 0.05 the end falls on frame 0,
    // and the run is expected to go on to the last frame.
    const Case cases[] = {
        {{}, "", 2, 0, 5, full, 10},
        {{"ratio=0"}, "ratio changed to 1\n", 1, 0, 5, full, 10},
        {{"ratio=-3"}, "ratio changed to 1\n", 1, 0, 5, full, 10},
        {{"ratio=abc"}, "ratio changed to 1\n", 1, 0, 5, full, 10},
        {{"ratio=11"}, "ratio changed to 10\n", 10, 0, 5, full, 10},
        {{"width=32"}, "", 2, 0, 5, {32, 48}, 10},
        {{"width=40", "height=30", "fps=25"}, "", 2, 0, 5, {40, 30}, 25},
        {{"begin_time=0.2", "end_time=0.4"}, "", 2, 2, 4, full, 10},
        {{"begin_time=0.25", "end_time=0.39"}, "", 2, 2, 3, full, 10},
        {{"begin_time=100"}, "", 2, 5, 5, full, 10},
        {{"begin_time=0.4", "end_time=0.1"}, "", 2, 4, 4, full, 10},
        {{"begin_time=0.1", "end_time=0.05"}, "", 2, 1, 5, full, 10},
        {{"begin_time=-7", "end_time=1e300"}, "", 2, 0, 5, full, 10},
        {{"begin_time=1e300"}, "", 2, 5, 5, full, 10},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> args = c.options;
        args.insert(args.begin(), "fourcc=FFV1");
        args.push_back(in_);
        args.push_back(out_);
        const RunResult r = run_tweenix_binary(args);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // 27 is the length of the header line with its newline. Comparing just this prefix
        // requires the message to follow the header directly and leaves the motion lines to the
        // next check.
        EXPECT_EQ(r.out.substr(0, 27 + c.message.size()),
                  "64x48@10.000000 (6 frames)\n" + c.message);
        EXPECT_EQ(motion_lines(r.out).size(), std::size_t(c.end - c.begin));
        EXPECT_EQ(split_lines(r.out).back(), "Finished!");

        const std::vector<cv::Mat> out = testkit::read_all_frames(out_);
        ASSERT_EQ(out.size(), std::size_t(1 + (c.end - c.begin) * c.ratio));
        EXPECT_EQ(fps(out_), c.fps);
        for (int k = 0; k <= c.end - c.begin; ++k) {
            cv::Mat want = source_[c.begin + k];
            // At first `want` shares its pixels with source_. The resize allocates a new matrix
            // because the size differs, so the source frames stay intact for the later cases.
            if (want.size() != c.size) cv::resize(want, want, c.size, 0, 0, cv::INTER_LINEAR);
            EXPECT_TRUE(same(out[k * c.ratio], want)) << "source frame " << c.begin + k;
        }
        // The next case writes to the same path, and must not be judged by this one's output.
        fs::remove(out_);
    }
}

TEST(TweenixDefaults, WritesTheDefaultCodecAtTheSourceRate) {
    TempDir dir;
    write_clip(dir / "in.avi", pan_frames(5, 64, 48, 0, 1), 12);
    const RunResult r = run_tweenix_binary({dir / "in.avi", dir / "out.avi"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    cv::VideoCapture cap(dir / "out.avi", cv::CAP_FFMPEG);
    const int fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
    // The code is packed with its first character in the lowest byte, so on a little-endian
    // machine the integer's bytes in memory read as the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fourcc), 4), "DIVX");
    EXPECT_EQ(cap.get(cv::CAP_PROP_FPS), 12.0);
    cap.release();
    const std::vector<cv::Mat> out = testkit::read_all_frames(dir / "out.avi");
    // Five frames make four pairs: 1 + 4 * 2.
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[0].size(), cv::Size(64, 48));
}

TEST(TweenixProgress, PrintsAProgressLineAfterEveryHundredPairs) {
    TempDir dir;
    write_clip(dir / "in.avi", pan_frames(251, 64, 48, 0, 0), 25);
    const RunResult r =
        run_tweenix_binary({"ratio=1", "fourcc=FFV1", dir / "in.avi", dir / "out.avi"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 1u + 250 + 2 + 1);
    // The header, then pairs 0 to 100, the first progress line, and so on.
    EXPECT_EQ(lines[102], "Processed: 40% (100 / 250)");
    EXPECT_EQ(lines[203], "Processed: 80% (200 / 250)");
    EXPECT_EQ(lines[101], "dx=0\tdy=0\td=0.000000");
    EXPECT_EQ(lines[104], "dx=0\tdy=0\td=0.000000");
}

// A container that announces more frames than it holds.
TEST(TweenixShortSource, KeepsWhatWasWrittenWhenTheSourceEndsEarly) {
    TempDir dir;
    write_clip(dir / "full.avi", pan_frames(10, 64, 48, 1, 1), 10);
    const std::string full = testkit::read_file(dir / "full.avi");
    {
        // The inner block closes the stream, so the shortened file is complete on disk before
        // anything reads it.
        std::ofstream cut(dir / "in.avi", std::ios::binary);
        // The first half keeps the header at the front, which still announces 10 frames, and loses
        // the later frame data.
        cut.write(full.data(), std::streamsize(full.size() / 2));
    }
    // How many frames survive depends on their encoded sizes, so the number is measured. The two
    // bounds below make sure that at least one pair remains and that the clip really ends early.
    const std::size_t readable = testkit::read_all_frames(dir / "in.avi").size();
    ASSERT_GE(readable, 2u);
    ASSERT_LT(readable, 10u);

    RunResult r = run_tweenix_binary({"fourcc=FFV1", dir / "in.avi", dir / "out.avi"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(split_lines(r.out).front(), "64x48@10.000000 (10 frames)");
    EXPECT_EQ(split_lines(r.out).back(), "Error reading frame!");
    EXPECT_EQ(r.out.find("Finished!"), std::string::npos);
    // The frames up to the break are kept as a regular output: with 5 readable frames, 1 + 4 * 2 =
    // 9.
    EXPECT_EQ(testkit::read_all_frames(dir / "out.avi").size(), 1 + (readable - 1) * 2);

    // Starting past the readable part, no frame can be read at all.
    r = run_tweenix_binary({"fourcc=FFV1", "begin_time=0.8", dir / "in.avi", dir / "out2.avi"});
    EXPECT_EQ(r.exit_code, 1);
    const std::string last = split_lines(r.out).back();
    // Both messages are accepted, because the failure can come from seeking to frame 8 or from the
    // first read after it.
    EXPECT_TRUE(last == "Error reading frame!" || last == "Position not set!") << r.out;
}

}  // namespace

namespace {

// Two unrelated shots, each a pan, joined by a hard cut between frames 3 and 4.
TEST(TweenixSceneCut, InbetweenFramesAtACutCopyTheNearerFrame) {
    TempDir dir;
    // Different seeds make the two shots independent noise. Eight frames give seven pairs, and
    // pair 3 is the one across the cut.
    std::vector<cv::Mat> source = pan_frames(4, 500, 300, 4, 0, 1);
    for (const cv::Mat& f : pan_frames(4, 500, 300, -3, 2, 2)) source.push_back(f);
    write_clip(dir / "in.avi", source, 25);

    const RunResult plain =
        run_tweenix_binary({"fourcc=FFV1", "ratio=3", dir / "in.avi", dir / "plain.avi"});
    const RunResult off = run_tweenix_binary(
        {"fourcc=FFV1", "ratio=3", "scene_cut=0", dir / "in.avi", dir / "off.avi"});
    // Within a shot the difference is 0. Between unrelated uniform noise it averages about 85 per
    // channel, so about 256 over three channels, and a threshold of 60 lies clearly between the
    // two.
    const RunResult cut = run_tweenix_binary(
        {"fourcc=FFV1", "ratio=3", "scene_cut=60", dir / "in.avi", dir / "cut.avi"});
    ASSERT_EQ(cut.exit_code, 0) << cut.out;

    // Off: as without the option, to the byte.
    EXPECT_EQ(off.out, plain.out);
    EXPECT_EQ(testkit::read_file(dir / "off.avi"), testkit::read_file(dir / "plain.avi"));
    EXPECT_EQ(plain.out.find("SceneCut"), std::string::npos);

    // One cut line, right after the motion line of the pair across the cut,
    // and the new shot's motion measured afresh.
    const std::vector<std::string> lines = split_lines(cut.out);
    std::vector<std::string> motion;
    for (const std::string& l : lines)
        if (l.rfind("dx=", 0) == 0 || l.rfind("SceneCut", 0) == 0) motion.push_back(l);
    // Seven motion lines and one cut line: entries 0 to 2 belong to the first shot, 3 is the pair
    // across the cut, 4 the cut line, and 5 to 7 the second shot.
    ASSERT_EQ(motion.size(), 8u) << cut.out;
    EXPECT_EQ(motion[0], "dx=4\tdy=0\td=0.000000");
    // The best match between two unrelated pictures is arbitrary, so no numbers are expected for
    // this pair.
    EXPECT_EQ(motion[3].rfind("dx=", 0), 0u);
    EXPECT_EQ(motion[4], "SceneCut:\tframe=4");
    EXPECT_EQ(motion[5], "dx=-3\tdy=2\td=0.000000");
    EXPECT_EQ(motion[7], "dx=-3\tdy=2\td=0.000000");

    const auto with = testkit::read_all_frames(dir / "cut.avi");
    const auto without = testkit::read_all_frames(dir / "plain.avi");
    // Seven pairs at ratio 3: 1 + 7 * 3. The in-between frames of pair 3 are at 3 * 3 + 1 = 10 and
    // 3 * 3 + 2 = 11. For j = 1, 2 * 1 < 3 picks the previous frame; for j = 2, 4 < 3 fails and
    // picks the current one.
    ASSERT_EQ(with.size(), 22u);
    ASSERT_EQ(without.size(), 22u);
    // At the cut: the frame before it, then the frame after it.
    EXPECT_TRUE(same(with[10], source[3]));
    EXPECT_TRUE(same(with[11], source[4]));
    // Without detection the same places hold a collage of both shots.
    EXPECT_FALSE(same(without[10], source[3]) || same(without[10], source[4]));
    EXPECT_FALSE(same(without[11], source[3]) || same(without[11], source[4]));
    // Everywhere else the motion is the same, and so are the frames.
    for (int i = 0; i < 22; ++i) {
        if (i != 10 && i != 11) {
            EXPECT_TRUE(same(with[i], without[i])) << i;
        }
    }
}

}  // namespace

namespace {

// Frames as a player shows them: a clip tagged to be turned a quarter comes
// out upright, at the turned size.
TEST(TweenixRotation, ReadsTurnedClipsUpright) {
    TempDir dir;
    const std::string flat = dir / "flat.mp4", turned = dir / "turned.mp4", out = dir / "out.avi";
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=160x96:rate=10 -frames:v 4 -c:v libx264 -crf 0 "
        "-pix_fmt yuv444p '" +
        flat + "'");
    // The stream is copied without encoding it again, so both clips hold the same coded pixels and
    // differ in the rotation tag. That is why the flat clip can serve as an exact reference below.
    testkit::ffmpeg("-i '" + flat + "' -c copy -metadata:s:v:0 rotate=90 '" + turned + "'");
    const RunResult r = run_tweenix_binary({"ratio=1", "fourcc=FFV1", turned, out});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "96x160@10.000000 (4 frames)");
    const std::vector<cv::Mat> source = testkit::read_all_frames(flat);
    const std::vector<cv::Mat> written = testkit::read_all_frames(out);
    ASSERT_EQ(written.size(), 4u);
    for (size_t k = 0; k < written.size(); ++k) {
        cv::Mat upright;
        cv::rotate(source[k], upright, cv::ROTATE_90_COUNTERCLOCKWISE);  // as ffmpeg shows it
        EXPECT_TRUE(same(written[k], upright)) << k;
    }
}

}  // namespace

TEST(TweenixOddSize, FfvOneKeepsAnOddSizeAndOtherCodecsSayTheyEvenIt) {
    TempDir dir;
    const std::string in = dir / "odd.avi";
    // OpenCV's writer cannot make an odd-sized clip: ffmpeg does.
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=160x120:rate=10:duration=0.4 -vf "
        "scale=161:121,format=bgr0 -c:v ffv1 '" +
        in + "'");
    const std::vector<cv::Mat> source = testkit::read_all_frames(in);
    ASSERT_EQ(source.size(), 4u);
    // Makes sure that the clip really is odd in both directions; with an even one the checks below
    // would say nothing about odd sizes.
    ASSERT_EQ(source[0].size(), cv::Size(161, 121));
    for (const std::string name : {"out.avi", "out.mkv"}) {
        const RunResult r = run_tweenix_binary({"fourcc=FFV1", in, dir / name});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // Keeping the size is the expected result here, so no notice may appear on the error
        // stream.
        EXPECT_EQ(r.err, "");
        const std::vector<cv::Mat> out = testkit::read_all_frames(dir / name);
        ASSERT_EQ(out.size(), 7u) << name;
        EXPECT_EQ(fps(dir / name), 10.0) << name;
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(same(out[2 * k], source[k])) << name << " " << k;
    }
    const RunResult r = run_tweenix_binary({"fourcc=MJPG", in, dir / "even.avi"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The change of size is a notice on the error stream, not a failure: the exit code stays 0 and
    // all 7 frames are written, one column and one row smaller.
    EXPECT_EQ(r.err,
              "tweenix: fourcc=MJPG needs an even frame size: the video is 160x120, not 161x121 "
              "(fourcc=FFV1 keeps any size)\n");
    const std::vector<cv::Mat> out = testkit::read_all_frames(dir / "even.avi");
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0].size(), cv::Size(160, 120));
}

namespace {

// A smooth picture (blurred noise) seen through a window that moves `v`
// pixels to the left a frame, so its content moves right.
std::vector<cv::Mat> smooth_pan(int frames, cv::Size size, int v) {
    // Wide enough for the window's whole way: with 2 frames and v = 4 it starts at x = 4 and then
    // at x = 0, so what frame 0 shows at x is at x + 4 in frame 1.
    cv::Mat big(size.height, size.width + v * frames, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    // Blurring makes neighbouring pixels alike, so the error grows gradually with a wrong shift.
    // It also narrows the range of values, which the next step stretches back to 0 to 255.
    cv::GaussianBlur(big, big, cv::Size(0, 0), 1.5);
    cv::normalize(big, big, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k)
        out.push_back(big(cv::Rect(v * (frames - 1 - k), 0, size.width, size.height)).clone());
    return out;
}

// The mean over single channel values, since total() counts pixels.
double mean_abs(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_L1) / double(a.total() * a.channels());
}

// flow=1 on a 2-frame source at every ratio: 1 + ratio frames at the source's
// rate, the source frames as they are, and in-between j moved by j / ratio of
// the way (the pan is `ratio` pixels, so j pixels) and not by a pixel more or less.
TEST(TweenixFlow, EveryRatioGivesTheCountAndTheMomentsOfAPan) {
    TempDir dir;
    for (int ratio = 2; ratio <= 10; ++ratio) {
        const std::vector<cv::Mat> source = smooth_pan(2, {96, 64}, ratio);
        const std::string in = dir / "in.avi", out = dir / "out.avi";
        write_clip(in, source, 12);
        const RunResult r = run_tweenix_binary(
            {"flow=1", "fourcc=FFV1", "ratio=" + std::to_string(ratio), in, out});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const std::vector<cv::Mat> frames = testkit::read_all_frames(out);
        ASSERT_EQ(frames.size(), std::size_t(1 + ratio)) << ratio;
        EXPECT_EQ(fps(out), 12.0);
        EXPECT_TRUE(same(frames.front(), source[0]));
        EXPECT_TRUE(same(frames.back(), source[1]));
        // Stays clear of the borders, where the pan brings in new content. The window ends at x =
        // 72 and is shifted by at most 10 below, so it reaches 82 of the 96 columns.
        const cv::Rect inner(16, 8, 56, 48);
        for (int j = 1; j < ratio; ++j) {
            // The error if frame j were frame 0 moved right by `by` pixels; it is smallest at the
            // true shift.
            const auto moved = [&](int by) {
                return mean_abs(frames[std::size_t(j)](inner + cv::Point(by, 0)), source[0](inner));
            };
            EXPECT_LT(moved(j), 4.0) << ratio << " " << j;
            // A low error alone could also fit a neighbouring shift on so smooth a picture, so j
            // has to beat both j - 1 and j + 1.
            EXPECT_LT(moved(j), std::min(moved(j - 1), moved(j + 1))) << ratio << " " << j;
        }
    }
}

// flow=1 changes frames only: the lines, the cut's plain copies, odd sizes and
// turned sources are as without it; flow=0 is the same as no key, to the byte.
TEST(TweenixFlow, KeepsMessagesCutsOddSizesAndTurnedSources) {
    TempDir dir;
    std::vector<cv::Mat> source = pan_frames(3, 500, 300, 4, 0, 1);
    for (const cv::Mat& f : pan_frames(3, 500, 300, -3, 2, 2)) source.push_back(f);
    write_clip(dir / "cut.avi", source, 25);
    const RunResult plain = run_tweenix_binary(
        {"fourcc=FFV1", "ratio=3", "scene_cut=60", dir / "cut.avi", dir / "plain.avi"});
    const RunResult off = run_tweenix_binary(
        {"flow=0", "fourcc=FFV1", "ratio=3", "scene_cut=60", dir / "cut.avi", dir / "off.avi"});
    const RunResult flow = run_tweenix_binary(
        {"flow=1", "fourcc=FFV1", "ratio=3", "scene_cut=60", dir / "cut.avi", dir / "flow.avi"});
    ASSERT_EQ(flow.exit_code, 0) << flow.out;
    EXPECT_EQ(flow.out, plain.out);
    EXPECT_NE(flow.out.find("SceneCut:\tframe=3"), std::string::npos) << flow.out;
    EXPECT_EQ(off.out, plain.out);
    EXPECT_EQ(testkit::read_file(dir / "off.avi"), testkit::read_file(dir / "plain.avi"));
    const std::vector<cv::Mat> frames = testkit::read_all_frames(dir / "flow.avi");
    // Five pairs at ratio 3: 1 + 5 * 3. The cut is pair 2, so its in-between frames are at 3 * 2 +
    // 1 = 7 and 3 * 2 + 2 = 8.
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_TRUE(same(frames[7], source[2]));  // the cut: the nearer frame
    EXPECT_TRUE(same(frames[8], source[3]));
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(frames[std::size_t(3 * k)], source[k])) << k;
    // Inside a shot the in-between frame must be a new picture; copying a neighbour would pass the
    // other checks.
    EXPECT_FALSE(same(frames[1], source[0]) || same(frames[1], source[1]));

    const std::string odd = dir / "odd.avi", turned = dir / "turned.mp4", flat = dir / "flat.mp4";
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=160x120:rate=10:duration=0.3 -vf "
        "scale=161:121,format=bgr0 -c:v ffv1 '" +
        odd + "'");
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=160x96:rate=10 -frames:v 3 -c:v libx264 -crf 0 "
        "-pix_fmt yuv444p '" +
        flat + "'");
    testkit::ffmpeg("-i '" + flat + "' -c copy -metadata:s:v:0 rotate=90 '" + turned + "'");
    for (const auto& [in, size] :
         {std::pair{odd, cv::Size(161, 121)}, std::pair{turned, cv::Size(96, 160)}}) {
        const std::string out = dir / "out.mkv";
        const RunResult r = run_tweenix_binary({"flow=1", "fourcc=FFV1", in, out});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // This run without flow also writes plain.mkv, which is read below, so it has to come
        // before that read.
        EXPECT_EQ(r.out, run_tweenix_binary({"fourcc=FFV1", in, dir / "plain.mkv"}).out);
        const std::vector<cv::Mat> frames = testkit::read_all_frames(out);
        const std::vector<cv::Mat> plain_frames = testkit::read_all_frames(dir / "plain.mkv");
        ASSERT_EQ(frames.size(), 5u) << in;
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(frames[k].size(), size) << in;
            // At the default ratio of 2 the even places hold source frames, which flow must leave
            // alone. The odd places hold in-between frames, which may differ between the two runs,
            // so just their size is checked.
            if (k % 2 == 0) {
                EXPECT_TRUE(same(frames[k], plain_frames[k])) << in << " " << k;
            }
        }
    }
}

}  // namespace
