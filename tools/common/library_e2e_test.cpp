// The grid tools given a folder: a tree of clips, other files, a broken clip
// and a hidden folder, run whole, interrupted, resumed and split in parts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// kTools below copies these paths during static initialisation. Within one source file that runs
// in order of definition, so these must stay above it.
const std::string kShot = testkit::program("mosaicshot"), kReel = testkit::program("mosaicreel"),
                  kLoop = testkit::program("mosaicloop");

// Every file below `dir` by its relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // A folder that was never made compares equal to an empty map, where the iterator would throw.
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = testkit::read_file(e.path());
    return files;
}

struct Summary {
    // The -1 values mark a summary that was not found or not understood, so it cannot pass for a
    // run that counted zero files. The shard part of the line is optional, so its count starts at
    // 0.
    int made = -1, current = -1, not_video = -1, failed = -1, elsewhere = 0;
};

// The summary line of a folder run's standard error.
Summary summary_of(const std::string& err) {
    // Stays at its defaults and is returned on any mismatch; the counts go into a second Summary
    // that is returned only once the whole line has been read.
    Summary s;
    const size_t made = err.find(" made, ");
    if (made == std::string::npos) return s;
    // Searches back from " made, " to the end of the program's prefix. In "x: 3 made, 0 up to
    // date, 2 not video, 1 failed in 1.2 s" the line kept starts at ": 3 made".
    const size_t start = err.rfind(": ", made);
    if (start == std::string::npos) return s;
    const std::string line = err.substr(start, err.find('\n', made) - start);
    Summary read;
    int end = 0;
    // %n stores how far the scan got and is not counted in the result, hence 4 for five arguments.
    // If the text after the fourth number differs, end stays 0 and the check for the time at the
    // end fails instead.
    if (std::sscanf(line.c_str(), ": %d made, %d up to date, %d not video, %d failed%n", &read.made,
                    &read.current, &read.not_video, &read.failed, &end) != 4)
        return s;
    std::string rest = line.substr(end);
    // Cuts off the shard part when there is one; without it, rest is left alone and must begin
    // with the time.
    if (int shards_end = 0;
        std::sscanf(rest.c_str(), ", %d in other shards%n", &read.elsewhere, &shards_end) == 1)
        rest = rest.substr(shards_end);
    double seconds = 0;
    char unit = 0;
    // %c takes the single character after the number, which must be the "s" of seconds.
    if (std::sscanf(rest.c_str(), " in %lf %c", &seconds, &unit) != 2 || unit != 's') return s;
    return read;
}

// Takes the list by value, so a test can extend the same base command many times. The input and
// output names go last, where the tools look for them.
std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Three clips of different codecs and sizes at three depths, a broken clip,
// files that are not video and a hidden folder.
class Library : public testing::Test {
  protected:
    // The counts in the tests follow from this tree: three clips that can be made, one broken clip
    // that fails and two files that are not video, six in all. The file in the hidden folder is in
    // none of the counts. Adding a file here changes the expected numbers in several tests.
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("library", [](const fs::path& dir) {
            const std::string in = (dir / "in").string();
            fs::create_directories(in + "/2019/deep");
            fs::create_directories(in + "/.hidden");
            testkit::write_index_video(in + "/a.avi", 30, 96, 64, 25);
            testkit::write_index_video_h264(in + "/2019/b.mp4", 40, 128, 72, 25, 10);
            testkit::write_index_video(in + "/2019/deep/c.mkv", 24, 80, 80, 25);
            testkit::write_index_video(in + "/.hidden/h.avi", 24, 96, 64, 25);
            // Has a video's name but not its content, so it counts as failed, while notes.nfo and
            // cover.png count as not video.
            testkit::write_file(in + "/2019/broken.mp4", "not a video at all");
            testkit::write_file(in + "/notes.nfo", "notes");
            testkit::write_file(in + "/2019/cover.png", "a picture");
        });
    }

    static std::string in() { return dir_ / "in"; }

    // Shared by the tests of the suite, so they only read from it and write to work_ instead.
    static testkit::Folder dir_;
    testkit::TempDir work_;
};

testkit::Folder Library::dir_;

struct Tool {
    std::string name;
    std::vector<std::string> argv;  // program and options
    // The files a single-file run writes for the output name `out`.
    std::function<std::vector<std::string>(const std::string& out)> outputs;
    // Added to a clip's base name to form the output name given to a single-file run.
    std::string ext;
};

// The first entry is also used by the leftovers test, which relies on its images=2 and vtt=1: for
// the base name "a" it writes a_0.jpg, a_1.jpg and a.jpg.vtt. Keep it first, or change that test
// with it.
const Tool kTools[] = {
    {"mosaicshot",
     {kShot, "width=160", "cols=2", "rows=2", "images=2", "vtt=1"},
     [](const std::string& o) {
         return std::vector<std::string>{o + "_0.jpg", o + "_1.jpg", o + ".jpg.vtt"};
     },
     ".jpg"},
    {"mosaicreel",
     {kReel, "width=160", "cols=2", "rows=2", "info_file=1"},
     [](const std::string& o) {
         return std::vector<std::string>{o + ".mp4", o + ".mp4.info"};
     },
     ".mp4"},
    {"mosaicloop",
     {kLoop, "width=160", "cols=2", "rows=2", "frames=2", "delay=100"},
     [](const std::string& o) { return std::vector<std::string>{o + ".gif"}; },
     ".gif"},
};

// GoogleTest finds this by the argument's type and prints the tool's name in failures; without it
// the struct would be shown as raw bytes.
void PrintTo(const Tool& t, std::ostream* os) {
    *os << t.name;
}

// Gets the shared clip tree from Library and the tool to run from the parameter, so the test below
// runs once for each entry of kTools.
class EveryTool : public Library, public testing::WithParamInterface<Tool> {};

TEST_P(EveryTool, MakesWhatSingleFileRunsMakeAndNamesTheFailure) {
    const Tool& t = GetParam();
    const fs::path out = work_.path() / "out";
    const testkit::RunResult r = testkit::run(with(t.argv, {in(), out.string()}));
    // One failed clip is enough for exit code 1, even though the other three are made.
    EXPECT_EQ(r.exit_code, 1) << r.err;

    // Each clip's outputs, byte for byte those of a run on it alone.
    std::map<std::string, std::string> want;
    for (const char* clip : {"a.avi", "2019/b.mp4", "2019/deep/c.mkv"}) {
        // Keeps the folder and drops the extension: "2019/b.mp4" becomes "2019/b". The single run
        // is then given single/2019/b.jpg, and the keys of want, such as "2019/b_0.jpg", have the
        // same form as those of tree(out).
        const std::string base = fs::path(clip).replace_extension().string();
        const fs::path single = work_.path() / "single" / fs::path(clip).parent_path();
        fs::create_directories(single);
        const std::string name = (work_.path() / "single" / base).string() + t.ext;
        const testkit::RunResult s = testkit::run(with(t.argv, {in() + "/" + clip, name}));
        ASSERT_EQ(s.exit_code, 0) << clip << s.out << s.err;
        for (const std::string& f : t.outputs(base)) {
            want[f] = testkit::read_file((work_.path() / "single" / fs::path(f)).string());
        }
    }
    // Comparing whole maps also catches extra files, such as an output for the broken or the
    // hidden clip or a temporary file left behind.
    EXPECT_EQ(tree(out), want);

    // The failure is looked for on both streams: standard output has the clip's name and the
    // message, standard error the "failed:" line and the reason.
    EXPECT_NE(r.out.find("2019/broken.mp4: Can't open source file: " + in() + "/2019/broken.mp4\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("failed: 2019/broken.mp4: Can't open source file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not a media file"), std::string::npos) << r.err;  // the reason
    const Summary s = summary_of(r.err);
    EXPECT_EQ(std::make_tuple(s.made, s.current, s.not_video, s.failed),
              std::make_tuple(3, 0, 2, 1))
        << r.err;
}

// Names each instance after its tool instead of a number. GoogleTest accepts only letters, digits
// and underscores here.
INSTANTIATE_TEST_SUITE_P(Tools, EveryTool, testing::ValuesIn(kTools),
                         [](const auto& info) { return info.param.name; });

// Four runs into the same output folder, each building on what the one before left there, so their
// order matters.
TEST_F(Library, ResumesWhatIsOutOfDateOnly) {
    const fs::path out = work_.path() / "out";
    const std::vector<std::string> shot = {kShot, "width=160", "cols=2", "rows=2"};
    // On a terminal, the files done of all and the file at work are shown.
    testkit::RunResult r = testkit::run_on_terminal(with(shot, {"jobs=1", in(), out.string()}));
    EXPECT_EQ(r.exit_code, 1);
    // Four files are counted: the three clips and the broken one. The two that are not video are
    // left out, and the failed clip still counts as done at the end.
    EXPECT_NE(r.err.find("file 0 of 4 done, at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("file 4 of 4 done"), std::string::npos) << r.err;

    r = testkit::run(with(shot, {"verbose=1", in(), out.string()}));
    EXPECT_EQ(r.exit_code, 1);  // the broken clip is tried again, and fails again
    Summary s = summary_of(r.err);
    EXPECT_EQ(std::make_tuple(s.made, s.current, s.not_video, s.failed),
              std::make_tuple(0, 3, 2, 1))
        << r.err;
    EXPECT_NE(r.err.find("a.avi: up to date, a.jpg kept"), std::string::npos) << r.err;

    // An output older than its source is made again.
    const utimbuf old{1000, 1000};
    // Sets the output's time to 1000 seconds after the epoch, far older than its source, so just
    // this one is made again and the other two are kept.
    ASSERT_EQ(utime((out / "2019/b.jpg").c_str(), &old), 0);
    r = testkit::run(with(shot, {in(), out.string()}));
    s = summary_of(r.err);
    EXPECT_EQ(std::make_pair(s.made, s.current), std::make_pair(1, 2)) << r.err;

    // Everything is up to date by now, so three made can only come from overwrite=1.
    r = testkit::run(with(shot, {"overwrite=1", in(), out.string()}));
    s = summary_of(r.err);
    EXPECT_EQ(std::make_pair(s.made, s.current), std::make_pair(3, 0)) << r.err;
}

TEST_F(Library, AFolderWithoutVideoIsRefusedAndNothingMade) {
    const fs::path empty = work_.path() / "novideo";
    fs::create_directories(empty / "sub");
    testkit::write_file((empty / "sub/cover.png").string(), "x");
    // A hidden file with a video's name must not count as a video, any more than the picture in
    // the subfolder does.
    testkit::write_file((empty / ".hidden.mp4").string(), "x");
    const fs::path out = work_.path() / "out";
    const testkit::RunResult r =
        testkit::run({kShot, "width=160", "cols=2", "rows=2", empty.string(), out.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "No video file in " + empty.string() + "\n");
    // The refusal has to come before the output folder is created.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Library, InterruptedRunKeepsWholeOutputsAndTheNextMakesTheRest) {
    const fs::path src = work_.path() / "clips", out = work_.path() / "out";
    fs::create_directories(src);
    // Six clips, a 3 by 3 grid and one job at a time leave a stretch between the first output and
    // the last in which the signal can arrive.
    for (int i = 0; i < 6; ++i)
        testkit::write_index_video((src / ("clip" + std::to_string(i) + ".avi")).string(), 40, 96,
                                   64, 25);
    const std::vector<std::string> shot = {kShot, "width=320", "cols=3", "rows=3", "jobs=1"};

    const int pid = testkit::start(with(shot, {src.string(), out.string()}));
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every millisecond for the first output. waitpid() with WNOHANG returns 0 while the run
    // goes on and pid once it has ended, which stops the loop early. After a minute the loop gives
    // up, and the check for at least one kept file then fails.
    while (!fs::exists(out / "clip0.jpg") && !ended && std::chrono::steady_clock::now() < limit) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A run that has ended was already reaped in the loop, so its pid must not be signalled or
    // waited for again; the assertion leaves the test here.
    ASSERT_FALSE(ended) << "the run ended before its first output";
    kill(pid, SIGINT);
    status = testkit::wait(pid);
    // The process must die of the signal itself, not exit with a code, so that a calling shell can
    // tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

    // The run waited for the file at work to be cleaned away: no temporary file.
    const std::map<std::string, std::string> kept = tree(out);
    // The clips lie directly in the source folder, so the names have no folder part and a leading
    // dot marks a temporary file.
    for (const auto& [name, bytes] : kept) EXPECT_NE(name[0], '.') << name;
    ASSERT_GE(kept.size(), 1u);
    // With six outputs already there, nothing would be left for the second run to make and the
    // test would prove nothing.
    ASSERT_LT(kept.size(), 6u);
    std::map<std::string, fs::file_time_type> stamps;
    // Taken before the second run, to tell a kept file from one made again with the same bytes.
    for (const auto& [name, bytes] : kept) stamps[name] = fs::last_write_time(out / name);

    const testkit::RunResult r = testkit::run(with(shot, {src.string(), out.string()}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Summary s = summary_of(r.err);
    // With 2 files kept, for example, the second run must report 4 made and 2 up to date.
    EXPECT_EQ(std::make_pair(s.made, s.current),
              std::make_pair(6 - static_cast<int>(kept.size()), static_cast<int>(kept.size())))
        << r.err;
    const std::map<std::string, std::string> now = tree(out);
    EXPECT_EQ(now.size(), 6u);
    for (const auto& [name, bytes] : kept) {
        EXPECT_EQ(fs::last_write_time(out / name), stamps[name]) << name << " was made again";
        EXPECT_EQ(now.at(name), bytes);
    }
    // Those made before the interruption are whole: as a run on the clip alone.
    for (const auto& [name, bytes] : kept) {
        const std::string single = work_ / "single.jpg";
        // Finds the clip behind an output by its name: clip0.jpg came from clip0.avi.
        const std::string clip = (src / name).replace_extension(".avi").string();
        ASSERT_EQ(testkit::run(with(shot, {clip, single})).exit_code, 0);
        EXPECT_EQ(testkit::read_file(single), bytes) << name;
    }
}

TEST_F(Library, LeftoversOfARunEndedBySigkillGoBeforeTheirOutputIsMade) {
    // What a child killed by SIGKILL leaves: its outputs' temporary files.
    const fs::path out = work_.path() / "out";
    // The pattern is a dot, the output's name, a hyphen, six characters and the output's extension
    // again, in the output's own folder. These three belong to a_1.jpg, a.jpg.vtt and
    // 2019/b_0.jpg, which this run makes.
    const std::vector<std::string> gone = {".a_1.jpg-Ab3xYz.jpg", ".a.jpg.vtt-000000.vtt",
                                           "2019/.b_0.jpg-zzzzzz.jpg"};
    // Those of outputs this run does not make (another shard's at work, or
    // no output's at all), and names of other patterns.
    const std::vector<std::string> kept = {
        ".a.jpg-Ab3xYz.jpg",   ".x_0.jpg-Ab3xYz.jpg", "2019/.a_1.jpg-Ab3xYz.jpg",
        ".a_1.jpg-Ab3xYz.png", ".a_1.jpg-Ab3xY.jpg",  "a_1.jpg-Ab3xYz.jpg",
    };
    fs::create_directories(out / "2019");
    for (const auto& n : gone) testkit::write_file(out / n, "left");
    // Each misses in one way: with images=2 there is no plain a.jpg; no clip is called x; a_1.jpg
    // does not belong in 2019; then come a wrong extension, five characters instead of six, and no
    // leading dot.
    for (const auto& n : kept) testkit::write_file(out / n, "kept");

    const testkit::RunResult r = testkit::run(with(kTools[0].argv, {in(), out.string()}));
    EXPECT_EQ(summary_of(r.err).made, 3) << r.err;
    for (const auto& n : gone) {
        // Being gone is not enough: each removal must also be reported with its path.
        EXPECT_FALSE(fs::exists(out / n)) << n;
        EXPECT_NE(r.err.find("removed the leftover temporary file " + (out / n).string()),
                  std::string::npos)
            << r.err;
    }
    // The content is compared too, so a file that was deleted and written anew would be noticed.
    for (const auto& n : kept) EXPECT_EQ(testkit::read_file(out / n), "kept") << n;
    // The real output stands beside the lookalike names that were kept.
    EXPECT_TRUE(fs::exists(out / "a_1.jpg"));
}

TEST_F(Library, ShardsRunAtOnceMakeEveryOutputOnce) {
    const std::vector<std::string> shot = {kShot, "width=160", "cols=2", "rows=2"};
    const fs::path whole = work_.path() / "whole", shared = work_.path() / "shared";
    // An unsharded run gives the files that the three shards together must match.
    const testkit::RunResult one = testkit::run(with(shot, {in(), whole.string()}));
    ASSERT_EQ(summary_of(one.err).made, 3) << one.err;

    // Each thread writes only its own element, and they are read after the joins, so no lock is
    // needed. The array must outlive the threads.
    testkit::RunResult parts[3];
    std::vector<std::thread> machines;
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    for (int i = 0; i < 3; ++i)
        machines.emplace_back([&, i] {
            parts[i] = testkit::run(
                with(shot, {"shard=" + std::to_string(i) + "/3", in(), shared.string()}));
        });
    for (auto& m : machines) m.join();

    int made = 0, failed = 0, not_video = 0, all = 0;
    for (const auto& p : parts) {
        const Summary s = summary_of(p.err);
        // Stops at a part without a readable summary, whose -1 values would spoil the sums.
        ASSERT_GE(s.made, 0) << p.err;
        // Only the shard that was given the broken clip ends with 1.
        EXPECT_EQ(p.exit_code, s.failed == 0 ? 0 : 1) << p.err;
        made += s.made;
        failed += s.failed;
        not_video += s.not_video;
        // Each part counts the files of the others as elsewhere: six in all.
        all += s.made + s.failed + s.not_video;
        // A part that made 1 file and passed over 1 that is not video must report 4 elsewhere.
        EXPECT_EQ(s.made + s.failed + s.not_video + s.elsewhere, 6) << p.err;
    }
    // A clip handled by two shards would push these sums over the unsharded counts, and one
    // handled by none would leave them short.
    EXPECT_EQ(std::make_tuple(made, failed, not_video, all), std::make_tuple(3, 1, 2, 6));
    EXPECT_EQ(tree(shared), tree(whole));
}

TEST_F(Library, LinksPlantedAtOutputsAreNotFollowed) {
    // The output folder is itself a link (a share mounted elsewhere): that works.
    const fs::path real = work_.path() / "real", out = work_.path() / "out";
    fs::create_directories(real / "2019");
    fs::create_directory_symlink(real, out);
    const std::string target = work_ / "target.txt";
    testkit::write_file(target, "theirs");
    const utimbuf old{1000, 1000};
    // Makes the target older than the clips. If links were followed, the outputs would look out of
    // date and the run would write through them into the target.
    ASSERT_EQ(utime(target.c_str(), &old), 0);
    fs::create_symlink(target, real / "a.jpg");  // older than its source
    fs::create_symlink("../../target.txt", real / "2019/b.jpg");
    const testkit::RunResult r =
        testkit::run({kShot, "width=160", "cols=2", "rows=2", in(), out.string()});
    EXPECT_EQ(r.exit_code, 1);
    const Summary s = summary_of(r.err);
    // Only c.mkv is made; the failures are the two clips with links in the way and the broken one.
    EXPECT_EQ(std::make_tuple(s.made, s.failed), std::make_tuple(1, 3)) << r.err;
    for (const char* rel : {"a.avi", "2019/b.mp4"})
        EXPECT_NE(r.err.find(std::string("failed: ") + rel + ": the output is a symbolic link"),
                  std::string::npos)
            << r.err;
    // The outside file keeps its content and the links stay links: they are neither written
    // through nor replaced.
    EXPECT_EQ(testkit::read_file(target), "theirs");
    EXPECT_TRUE(fs::is_symlink(real / "a.jpg"));
    EXPECT_TRUE(fs::is_symlink(real / "2019/b.jpg"));
    // A real file made through the linked output folder, which shows that only links at the
    // outputs themselves are refused.
    EXPECT_TRUE(fs::is_regular_file(real / "2019/deep/c.jpg"));
}

TEST_F(Library, FilesWithoutAVideoStreamAreNotVideoNotFailures) {
    const fs::path src = work_.path() / "media", out = work_.path() / "out";
    fs::create_directories(src);
    // One real clip, so that the folder is not refused for having no video.
    fs::copy_file(in() + "/a.avi", src / "a.avi");
    // Sound in video containers, as music folders inside a video library hold it.
    testkit::ffmpeg("-f lavfi -i sine=d=0.5 -c:a aac " + (src / "music.mp4").string());
    testkit::ffmpeg("-f lavfi -i sine=d=0.5 -c:a mp2 -f mpegts " + (src / "radio.ts").string());
    const testkit::RunResult r = testkit::run(
        {kShot, "width=160", "cols=2", "rows=2", "verbose=1", src.string(), out.string()});
    // Files with sound only are no failure, so the exit code stays 0, unlike in the tests with the
    // broken clip.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Summary s = summary_of(r.err);
    EXPECT_EQ(std::make_tuple(s.made, s.not_video, s.failed), std::make_tuple(1, 2, 0)) << r.err;
    for (const char* name : {"music.mp4", "radio.ts"})
        EXPECT_NE(r.err.find(std::string(name) + ": no video stream, passed over"),
                  std::string::npos)
            << r.err;
    // Failures are written to standard output, so it must stay empty here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(out).size(), 1u);
}

TEST_F(Library, ARunPastItsTimeIsStoppedAndCountsAsFailed) {
    // mosaicloop waits for its helper, which here never ends.
    const fs::path bin = work_.path() / "bin", out = work_.path() / "out";
    fs::create_directories(bin);
    fs::copy_file(kLoop, bin / "mosaicloop");
    // exec replaces the shell with sleep, so there is one process to stop and no child left behind
    // by a killed shell.
    testkit::write_file((bin / "loopforge").string(), "#!/bin/sh\nexec sleep 120\n");
    // The helper has to be executable; otherwise it could not start, and the clips would fail at
    // once instead of running out of time.
    fs::permissions(bin / "loopforge", fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    const testkit::RunResult r =
        testkit::run({(bin / "mosaicloop").string(), "width=160", "cols=2", "rows=2", "frames=2",
                      "jobs=3", "timeout=2", in(), out.string()});
    // The helper sleeps for 120 seconds, so a run that waited for it would go past this limit.
    // With three jobs the clips can use up their 2 seconds side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    const Summary s = summary_of(r.err);
    // The three clips run out of time; the fourth failure is the broken one.
    EXPECT_EQ(std::make_tuple(s.made, s.failed), std::make_tuple(0, 4)) << r.err;
    for (const char* rel : {"a.avi", "2019/b.mp4", "2019/deep/c.mkv"})
        EXPECT_NE(r.err.find(std::string("failed: ") + rel + ": timed out after 2 s"),
                  std::string::npos)
            << r.err;
    // Stopped in time to clean up: no output, no frame, no list, no temporary file.
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{}));
}

// Shards are counted from 0, so with three of them 2/3 is the last and 3/3 is out of range.
TEST_F(Library, BadKeyValuesAreRefusedBeforeAnyWork) {
    const fs::path out = work_.path() / "out";
    for (const char* word : {"shard=3/3", "shard=x", "ext=", "jobs=-2", "timeout=-1"}) {
        // The entry "ext=" is only a label: for the word starting with "e" the value really passed
        // is "ext=/".
        const testkit::RunResult r =
            testkit::run({kShot, "width=160", "cols=2", "rows=2", word,
                          word[0] == 'e' ? "ext=/" : word, in(), out.string()});
        EXPECT_EQ(r.exit_code, 1) << word;
        EXPECT_NE(r.out.find("Invalid"), std::string::npos) << word << r.out;
        // Even the output folder must not exist, which shows that the values are checked before
        // the folder run starts.
        EXPECT_FALSE(fs::exists(out)) << word;
    }
}

}  // namespace
