// Runs the real loopforge binary and reads its GIFs back.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "testkit/testkit.h"
#include "tools/loopforge/gif_inspect.h"

namespace {

namespace fs = std::filesystem;

// Compared whole with what the program prints, so the wording, the column spacing and the final
// line end all count. The second key test below expects the same text for an unknown key.
const std::string kUsage =
    "Usage: loopforge.exe datafile.dat\n"
    "       loopforge.exe datafile.dat result.gif interval\n";

// Takes the arguments without the program's name, which is put in front of the local copy, so a
// caller can run the same vector again. Relative names in the tests, on the command line or inside
// a list, count from `cwd`.
testkit::RunResult loopforge(std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin(), testkit::program("loopforge"));
    return testkit::run(args, cwd);
}

// A picture with smooth colour, fine detail and a mark that tells frames apart.
cv::Mat picture(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Blue rises from left to right and green from top to bottom; integer division keeps
            // both below 255 (at w = 64 the last column is 63 * 255 / 64 = 251). Red wraps at 256
            // and so gives the fine detail, shifted by 40 for each seed.
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 255 / w), static_cast<uchar>(y * 255 / h),
                          static_cast<uchar>((x * y / 7 + seed * 40) % 256));
        }
    }
    // The 5 by 5 marks start 6 pixels apart, at x = 4, 10, 16 and 22 for seeds 0 to 3, so those of
    // two seeds never overlap. The square must lie inside the picture, or OpenCV throws: seed 3
    // needs a width of at least 27.
    m(cv::Rect(4 + seed * 6, 4, 5, 5)).setTo(cv::Scalar(255, 255, 255));
    return m;
}

// Entries of the folder besides `keep`: temporary files must not stay behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no specified order; sorting lets the tests compare
    // the result with a literal list, which must then be sorted by byte value too.
    std::sort(names.begin(), names.end());
    return names;
}

// Checks what the GIFs share, whatever their pictures; `delay` is the stored value, in hundredths
// of a second. With no frames the loop checks nothing, so each caller tests the frame count
// itself.
void expect_structure(const gif_inspect::Gif& gif, int delay) {
    EXPECT_EQ(gif.signature, "GIF89a");
    for (std::size_t i = 0; i < gif.frames.size(); ++i) {
        const auto& f = gif.frames[i];
        EXPECT_EQ(f.left, 0) << i;
        EXPECT_EQ(f.top, 0) << i;
        EXPECT_TRUE(f.has_control) << i;
        EXPECT_EQ(f.delay, delay) << i;
        // The looping extension, then the control extension, before the first
        // image only; a control extension alone before every other one.
        if (i == 0) {
            // ASSERT, since the lines below index the vector. It leaves only this helper, not the
            // calling test, and it compiles only in a function returning void.
            ASSERT_EQ(f.extensions.size(), 3u);
            EXPECT_EQ(f.extensions[0].function, APPLICATION_EXT_FUNC_CODE);
            EXPECT_EQ(f.extensions[0].bytes, "NETSCAPE2.0");
            // The length 3 is needed: built from the bare literal, the string would stop at the
            // first NUL and hold one byte.
            EXPECT_EQ(f.extensions[1].bytes, std::string("\x01\x00\x00", 3));  // loop count 0
            EXPECT_EQ(f.extensions[2].function, GRAPHICS_EXT_FUNC_CODE);
        } else {
            ASSERT_EQ(f.extensions.size(), 1u) << i;
            EXPECT_EQ(f.extensions[0].function, GRAPHICS_EXT_FUNC_CODE) << i;
        }
    }
}

TEST(LoopforgeCli, WrongArgumentCountPrintsUsage) {
    testkit::TempDir dir;
    testkit::write_file(dir / "list.dat", "a.png\n");
    // With 0, 2, 4 and 5 arguments these miss both forms, which take 1 and 3. The first word of
    // the longer cases is no key, so it can't be set aside to make the count fit.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {dir / "list.dat", "out.gif"},
        {dir / "list.dat", "out.gif", "100", "extra"},
        {"a", "b", "c", "d", "e"},
    };
    for (const auto& args : cases) {
        const auto r = loopforge(args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << args.size();
        EXPECT_EQ(r.out, kUsage) << args.size();
    }
    // The list and its name are valid in two of the cases, so this shows that a wrong count stops
    // the run before any output is created.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.dat"});
}

// A missing list has its own exit code, 2, apart from the 3 of other failures. A folder counts as
// missing too, and "./nothing.dat" must come back with its "./" intact.
TEST(LoopforgeCli, MissingListIsReportedAsTyped) {
    testkit::TempDir dir;
    fs::create_directory(dir / "folder.dat");
    for (const std::string list : {"nothing.dat", "folder.dat", "./nothing.dat"}) {
        // The last form also has an output folder that doesn't exist and an interval that is no
        // number. The list must still be the thing reported, so it is checked before the output is
        // opened.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {list}, {list, "out.gif", "100"}, {list, "/no/such/dir/out.gif", "x"}}) {
            const auto r = loopforge(args, dir.path());
            EXPECT_EQ(r.exit_code, 2) << list;
            EXPECT_EQ(r.out, "File not found: " + list + "\n");
        }
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder.dat"});
}

TEST(LoopforgeGif, OneArgumentFormFromRelativePaths) {
    testkit::TempDir dir;
    // The screen comes from line 2, the first picture line.
    const cv::Mat a = picture(64, 48, 0), b = picture(80, 60, 1);
    ASSERT_TRUE(cv::imwrite(dir / "a.png", a));
    ASSERT_TRUE(cv::imwrite(dir / "b.bmp", b));
    // In this form the list carries the output name and the interval in its first two lines, and
    // the pictures follow. 250 ms is stored as 250 / 10 = 25.
    testkit::write_file(dir / "list.dat", "out.gif\n250\na.png\nb.bmp\n");
    const auto r = loopforge({"list.dat"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");

    const auto gif = gif_inspect::load(dir / "out.gif");
    expect_structure(gif, 25);
    EXPECT_EQ(gif.width, 64);
    EXPECT_EQ(gif.height, 48);
    ASSERT_EQ(gif.frames.size(), 2u);
    // Compared by signal-to-noise ratio instead of for equality, because a frame has at most 256
    // colours and the picture has more.
    EXPECT_GT(cv::PSNR(gif.frames[0].screen, a), 33);
    // The second picture is 80 by 60 on a 64 by 48 screen: it is cut at the right and the bottom,
    // not scaled, so its top left part is what must show.
    EXPECT_GT(cv::PSNR(gif.frames[1].screen, b(cv::Rect(0, 0, 64, 48))), 33);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"a.png", "b.bmp", "list.dat", "out.gif"}));
}

TEST(LoopforgeGif, ThreeArgumentFormMixedSizesAndFormats) {
    testkit::TempDir dir;
    const cv::Mat larger = picture(120, 90, 1);
    ASSERT_TRUE(cv::imwrite(dir / "first.JPG", picture(80, 60, 0)));
    ASSERT_TRUE(cv::imwrite(dir / "larger.png", larger));
    ASSERT_TRUE(cv::imwrite(dir / "smaller.jpeg", picture(40, 30, 2)));
    // The JPEG pictures as decoded, to compare the frames with.
    const cv::Mat first = cv::imread(dir / "first.JPG");
    const cv::Mat smaller = cv::imread(dir / "smaller.jpeg");
    // A GIF made by loopforge itself serves as a picture too.
    testkit::write_file(dir / "one.dat", "smaller.jpeg\n");
    ASSERT_EQ(loopforge({"one.dat", "pic.gif", "100"}, dir.path()).exit_code, 0);
    // Byte-order mark, CR LF line ends, an unterminated last line.
    testkit::write_file(dir / "list.dat",
                        "\xEF\xBB\xBF"
                        "first.JPG\r\nlarger.png\r\nsmaller.jpeg\r\n" +
                            (dir / "pic.gif"));

    const std::string out = dir / "out.gif";
    // 45 / 10 truncates to 4. "x" is no number and ends as 100, one second, without failing. -1000
    // / 10 is -100, which modulo 65536 is 65436.
    for (const auto& [word, delay] :
         std::vector<std::pair<std::string, int>>{{"45", 4}, {"x", 100}, {"-1000", 65436}}) {
        const auto r = loopforge({dir / "list.dat", out, word}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const auto gif = gif_inspect::load(out);
        expect_structure(gif, delay);
        // The screen is the first picture's; a larger frame is cut to it, a
        // smaller one keeps its size and leaves the rest of the screen as it was.
        EXPECT_EQ(gif.width, 80);
        EXPECT_EQ(gif.height, 60);
        ASSERT_EQ(gif.frames.size(), 4u);
        const cv::Size sizes[] = {{80, 60}, {80, 60}, {40, 30}, {40, 30}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(cv::Size(gif.frames[i].width, gif.frames[i].height), sizes[i]) << i;
        }
        const auto& s = gif.frames;
        EXPECT_GT(cv::PSNR(s[0].screen, first), 30);
        EXPECT_GT(cv::PSNR(s[1].screen, larger(cv::Rect(0, 0, 80, 60))), 30);
        // `rest` is the right half of the screen, which a 40 by 30 frame at (0, 0) can't reach. It
        // must equal the frame before exactly, as nothing there is encoded again.
        const cv::Rect corner(0, 0, 40, 30), rest(40, 0, 40, 60);
        EXPECT_GT(cv::PSNR(s[2].screen(corner), smaller), 30);
        EXPECT_EQ(cv::norm(s[2].screen(rest), s[1].screen(rest), cv::NORM_INF), 0);
        // This picture comes from pic.gif, whose colours were already reduced once when that file
        // was made, so the bound is lower than for the JPEG itself.
        EXPECT_GT(cv::PSNR(s[3].screen(corner), smaller), 28);
    }
}

TEST(LoopforgeGif, StillPicturesAndUnknownLinesRepeatTheScreen) {
    testkit::TempDir dir;
    const cv::Mat a = picture(64, 48, 0), b = picture(64, 48, 3);
    ASSERT_TRUE(cv::imwrite(dir / "a.png", a));
    ASSERT_TRUE(cv::imwrite(dir / "b.png", b));
    // An empty line, a blank after a name and a text file are not pictures:
    // each repeats the picture before it.
    testkit::write_file(dir / "list.dat", "a.png\na.png\n\nb.png\nb.png \nnotes.txt\na.png\n");
    // Seven lines must give seven frames: a line that is no picture still takes up its interval.
    // notes.txt isn't even in the folder, so its type is judged by name before the file is looked
    // for.
    const auto r = loopforge({"list.dat", "out.gif", "100"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto gif = gif_inspect::load(dir / "out.gif");
    expect_structure(gif, 10);
    ASSERT_EQ(gif.frames.size(), 7u);
    const auto& f = gif.frames;
    // The largest difference over all pixels and channels is 0, so the screens are identical.
    // Repeats are held to this, while new pictures are only compared with their source by ratio.
    auto same = [](const cv::Mat& x, const cv::Mat& y) {
        return cv::norm(x, y, cv::NORM_INF) == 0;
    };
    EXPECT_TRUE(same(f[1].screen, f[0].screen));
    EXPECT_TRUE(same(f[2].screen, f[0].screen));
    EXPECT_GT(cv::PSNR(f[3].screen, b), 33);
    EXPECT_TRUE(same(f[4].screen, f[3].screen));
    EXPECT_TRUE(same(f[5].screen, f[3].screen));
    // The first picture returns after another one, so the pixels that changed in between must be
    // drawn again and not left transparent.
    EXPECT_GT(cv::PSNR(f[6].screen, a), 33);
    // A still picture costs next to nothing the second time.
    EXPECT_GE(f[1].transparent, 0);
    // The frames for lines that are no pictures still cover the whole screen; they aren't shrunk
    // to a smaller image.
    for (int i : {2, 4, 5}) EXPECT_EQ(cv::Size(f[i].width, f[i].height), cv::Size(64, 48)) << i;
}

TEST(LoopforgeFailures, OneLineExitCode3NoGifOldFileKept) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", picture(32, 24, 0)));
    testkit::write_file(dir / "broken.jpg", "not a jpeg");
    // A GIF stores its sizes in 16 bits, so 65535 is the largest width; this picture is one pixel
    // wider and a single row high to stay small.
    ASSERT_TRUE(cv::imwrite(dir / "wide.png", cv::Mat(1, 65536, CV_8UC3, cv::Scalar::all(9))));
    testkit::write_file(dir / "out.gif", "old content");
    const std::string out = dir / "out.gif";
    // With two bad pictures, the first in list order is named. notes.txt fails only because it
    // comes first, with no picture before it to repeat. A list with just a byte-order mark counts
    // as empty, and in the one-argument form an output and an interval without a picture are too
    // few. 0xE9 opens a three-byte sequence in UTF-8, but a "." follows it. An empty first line is
    // an empty output name, so that message ends after the blank.
    const struct {
        std::string list;
        std::vector<std::string> args;  // after the list file
        std::string message;
    } cases[] = {
        {"a.png\nmissing.png\n", {out, "100"}, "Picture not found: missing.png"},
        {"a.png\nbroken.jpg\nmissing.png\n", {out, "100"}, "Can't decode picture: broken.jpg"},
        {"notes.txt\na.png\n", {out, "100"}, "Unknown picture type: notes.txt"},
        {"", {out, "100"}, "List file too short: list.dat"},
        {"\xEF\xBB\xBF", {out, "100"}, "List file too short: list.dat"},
        {out + "\n100\n", {}, "List file too short: list.dat"},
        {out + "\n", {}, "List file too short: list.dat"},
        {"caf\xE9.png\n", {out, "100"}, "List file is not valid UTF-8: list.dat"},
        {"a.png\n",
         {dir / "no/such/dir/x.gif", "100"},
         "Can't write output file: " + (dir / "no/such/dir/x.gif")},
        {"a.png\n",
         {dir.path().string(), "100"},
         "Can't write output file: " + dir.path().string()},
        {"\n100\na.png\n", {}, "Can't write output file: "},
        {"wide.png\na.png\n", {out, "100"}, "Picture too large for a GIF: wide.png"},
    };
    // The cases share one folder and only list.dat is rewritten, so a file left by one case would
    // also show in those after it.
    for (const auto& c : cases) {
        testkit::write_file(dir / "list.dat", c.list);
        std::vector<std::string> args = {"list.dat"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = loopforge(args, dir.path());
        EXPECT_EQ(r.exit_code, 3) << c.message;
        EXPECT_EQ(r.out, c.message + "\n");
        // Checked even where the case names another output. Most cases do aim at this file, and it
        // must keep its content although the run had it as its target.
        EXPECT_EQ(testkit::read_file(out), "old content") << c.message;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.png", "broken.jpg", "list.dat",
                                                                  "out.gif", "wide.png"}))
            << c.message;
    }
}

TEST(LoopforgeOutput, ReplacesOldFileAndFollowsLinks) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", picture(32, 24, 0)));
    testkit::write_file(dir / "list.dat", "a.png\n");
    testkit::write_file(dir / "real.gif", "old content");
    fs::permissions(dir / "real.gif", fs::perms(0640));
    // The target is relative, so it is resolved from the link's own folder.
    fs::create_symlink("real.gif", dir / "link.gif");

    const auto r = loopforge({"list.dat", "link.gif", "100"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Renaming a finished file onto the link's name would turn the link into a regular file; the
    // new GIF has to land on what the link points to.
    EXPECT_TRUE(fs::is_symlink(dir / "link.gif"));
    // One picture: one frame with both extensions.
    const auto gif = gif_inspect::load(dir / "real.gif");
    EXPECT_EQ(gif.frames.size(), 1u);
    expect_structure(gif, 10);
    // The mode set before the run must survive, though the content is new: a replacement file
    // doesn't take over the old one's mode by itself.
    EXPECT_EQ(fs::status(dir / "real.gif").permissions(), fs::perms(0640));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"a.png", "link.gif", "list.dat", "real.gif"}));
}

TEST(LoopforgeOutput, InterruptLeavesNoTemporaryFile) {
    testkit::TempDir dir;
    // Random pixels compress badly, and 300 lines of them keep the program busy long enough for
    // the polling below to catch it at work.
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir / "n.png", noise));
    testkit::write_file(dir / "out.gif", "old content");
    std::string list;
    for (int i = 0; i < 300; ++i) list += (dir / "n.png") + "\n";
    testkit::write_file(dir / "list.dat", list);
    // Taken with out.gif already in place, so while the program runs one more entry can only be
    // its temporary file.
    const std::vector<std::string> before = names_in(dir.path());

    const std::string out = dir / "out.gif";
    const int pid = testkit::start({testkit::program("loopforge"), dir / "list.dat", out, "100"});
    // Wait until the temporary file exists, then interrupt.
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (names_in(dir.path()).size() == before.size() && !ended) {
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. The
        // child is then reaped and its pid no longer ours, which is why the ASSERT below comes
        // before the signal is sent.
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so that the failed test leaves no process behind.
            testkit::wait(pid);
            FAIL() << "no temporary file within 60 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(ended) << "loopforge ended before its temporary file was seen";
    EXPECT_EQ(names_in(dir.path()).size(), before.size() + 1);
    kill(pid, SIGTERM);
    status = testkit::wait(pid);
    // The program must die of the signal itself. Cleaning up and then leaving with an ordinary
    // exit code would fail here, as a parent process could no longer see the interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(testkit::read_file(out), "old content");
}

}  // namespace

namespace {

// FNV-1a with 64 bits: each byte is XORed in before the multiplication, which wraps modulo 2^64.
// The other order would give other digests.
std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    // Unsigned, because a negative char would be sign-extended and flip the upper bits of `h` as
    // well.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The GIF path's bytes are pinned: pictures of three sizes and formats and a
// line that repeats the one before, in both forms, with and without the WebP
// keys (which a GIF ignores, with a note). The digest is that of the GIF
// written before WebP output existed.
TEST(LoopforgeGif, BytesStayAsTheyWere) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", picture(64, 48, 0)));
    ASSERT_TRUE(cv::imwrite(dir / "b.bmp", picture(80, 60, 1)));
    ASSERT_TRUE(cv::imwrite(dir / "c.png", picture(32, 24, 2)));
    // The "/" binds tighter than the "+", so each piece is a full path that already ends its line;
    // the second piece also brings the line notes.txt, which repeats b.bmp.
    const std::string pictures = dir / "a.png\n" + dir / "b.bmp\nnotes.txt\n" + dir / "c.png\n";
    testkit::write_file(dir / "pictures.dat", pictures);
    // The same output settings as on the command line: the name, then 120 ms, ahead of the same
    // picture lines.
    testkit::write_file(dir / "one.dat", dir / "one.gif\n120\n" + pictures);
    const std::vector<std::vector<std::string>> runs = {
        {dir / "pictures.dat", dir / "three.gif", "120"},
        {dir / "one.dat"},
        {"quality=30", "lossless=1", dir / "pictures.dat", dir / "keys.GIF", "120"}};
    for (const auto& args : runs) {
        const auto r = loopforge(args);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The third run is repeated for its notes, one for each key in the order given. They go to the
    // error stream, which is why `out` could be empty above.
    EXPECT_EQ(loopforge(runs[2]).err,
              "loopforge: quality= has no effect on a GIF\n"
              "loopforge: lossless= has no effect on a GIF\n");
    // One digest for all three files: the form, the keys and the case of ".GIF" must not change a
    // byte. Any change to palettes, frame contents or record order shows here.
    for (const char* name : {"three.gif", "one.gif", "keys.GIF"}) {
        EXPECT_EQ(fnv1a(testkit::read_file(dir / name)), 0x10d11eb02fbe131eull) << name;
    }
}

// WebP outputs fail as GIFs do: code 3, one line naming the file, no output
// and an old file kept.
TEST(LoopforgeWebp, FailuresNameTheFileAndLeaveNoOutput) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", picture(32, 24, 0)));
    testkit::write_file(dir / "bad.webp", "RIFF\x10\0\0\0WEBPVP8 garbage");
    testkit::write_file(dir / "good.dat", dir / "a.png\n");
    testkit::write_file(dir / "bad.dat", dir / "a.png\n" + dir / "bad.webp\n");
    testkit::write_file(dir / "old.webp", "old");
    // Long enough to be encoded in stretches side by side: the first bad line
    // in list order is the one named, though the stretch that begins at line
    // 6 meets its bad picture first.
    testkit::write_file(dir / "early.webp", "RIFF\x10\0\0\0WEBPVP8 garbage");
    std::string long_list;
    // `i` counts from 0, as the line numbers above do: 4 and 6 are the bad pictures and the other
    // 22 lines are one good picture.
    for (int i = 0; i < 24; ++i)
        long_list += (i == 4    ? dir / "early.webp"
                      : i == 6 ? dir / "bad.webp"
                                : dir / "a.png") +
                     "\n";
    testkit::write_file(dir / "long.dat", long_list);
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string untouched;  // a file that must stay as it was ("" when none)
    };
    const std::vector<Case> cases = {{{dir / "good.dat", dir / "missing/out.webp", "100"},
                                      "Can't write output file: " + dir / "missing/out.webp\n",
                                      ""},
                                     {{dir / "bad.dat", dir / "old.webp", "100"},
                                      "Can't decode picture: " + dir / "bad.webp\n",
                                      dir / "old.webp"},
                                     {{"quality=90", dir / "bad.dat", dir / "old.webp", "100"},
                                      "Can't decode picture: " + dir / "bad.webp\n",
                                      dir / "old.webp"},
                                     {{dir / "long.dat", dir / "old.webp", "100"},
                                      "Can't decode picture: " + dir / "early.webp\n",
                                      dir / "old.webp"}};
    for (const auto& c : cases) {
        const auto r = loopforge(c.args);
        EXPECT_EQ(r.exit_code, 3) << r.out;
        EXPECT_EQ(r.out, c.message);
        // The first case has no old file to compare, since its folder doesn't exist.
        if (!c.untouched.empty()) {
            EXPECT_EQ(testkit::read_file(c.untouched), "old");
        }
    }
    // The listing would also show a leftover temporary file, or the folder "missing" if the
    // program had created it.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"a.png", "bad.dat", "bad.webp", "early.webp", "good.dat",
                                        "long.dat", "old.webp"}));
}

// Keys only where the count is not a documented form's; values checked.
TEST(LoopforgeWebp, KeysBeforeTheListAndTheirNotes) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", picture(32, 24, 0)));
    testkit::write_file(dir / "list.dat", dir / "a.png\n");
    // Four words are the three-argument form, whatever the first one says.
    const auto documented = loopforge({"quality=90", dir / "list.dat", dir / "x.webp"});
    EXPECT_EQ(documented.exit_code, 2);
    EXPECT_EQ(documented.out, "File not found: quality=90\n");
    // One word more makes the first a key. A value out of range is moved to the nearest limit and
    // noted on the error stream, and the run still succeeds.
    const auto clamped = loopforge({"quality=250", dir / "list.dat", dir / "y.webp", "100"});
    EXPECT_EQ(clamped.exit_code, 0) << clamped.out;
    EXPECT_EQ(clamped.err, "loopforge: quality 250 changed to 100 (0 to 100)\n");
    // Anything else before the list is still a wrong count.
    const auto other = loopforge({"fast=1", dir / "list.dat", dir / "z.webp", "100"});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.out, kUsage);
}

}  // namespace
