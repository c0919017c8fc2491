// watch=1 with real file-system events: clips written slowly, moved in,
// renamed, broken, a run stopped by SIGTERM; each step awaited through the
// run's own per-file lines on standard error, read as they come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kShot = testkit::program("mosaicshot");

// A watching run, its standard error read line by line as it comes.
class WatchRun {
  public:
    explicit WatchRun(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(fds[1], 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~WatchRun() {
        if (pid_ > 0) stop(SIGTERM);
        if (fd_ >= 0) close(fd_);
    }
    WatchRun(const WatchRun&) = delete;
    WatchRun& operator=(const WatchRun&) = delete;

    // Waits (up to 60 s) for a line of standard error that holds `text`,
    // the `count`-th such line since the start; false when none came.
    bool wait_for(const std::string& text, int count = 1) {
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (seen(text) < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return seen(text) >= count;  // the run ended
            err_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Lines so far that hold `text`.
    int seen(const std::string& text) const {
        int n = 0;
        for (size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + 1))
            ++n;
        return n;
    }

    // Ends the run with `sig`; returns its wait status.
    int stop(int sig) {
        kill(pid_, sig);
        const auto limit = Clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > limit) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                ADD_FAILURE() << "the run did not end on signal " << sig;
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) err_.append(buf, static_cast<size_t>(n));
            }
        }
        pid_ = -1;
        return status;
    }

    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string err_;
};

std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Every file below `dir` by its relative path.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class Watch : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("watch", [](const fs::path& dir) {
            testkit::write_index_video_h264((dir / "clip.mp4").string(), 60, 128, 72, 25, 10);
            testkit::write_index_video((dir / "other.mkv").string(), 40, 96, 64, 25);
        });
    }
    // A clip made elsewhere on this file system, to be moved in whole.
    std::string staged(const std::string& name, const std::string& clip = "clip.mp4") {
        const fs::path p = work_.path() / "staging" / name;
        fs::create_directories(p.parent_path());
        fs::copy_file(dir_ / clip, p, fs::copy_options::overwrite_existing);
        return p.string();
    }

    const std::vector<std::string> shot_ = {kShot,    "width=160", "cols=2",
                                            "rows=2", "watch=1",   "settle=0.3"};
    static testkit::Folder dir_;
    testkit::TempDir work_;
    const fs::path in_ = work_.path() / "in", out_ = work_.path() / "out";
};

testkit::Folder Watch::dir_;

TEST_F(Watch, AClipWrittenSlowlyIsMadeOnceAfterItsLastWrite) {
    fs::create_directories(in_);
    WatchRun run(with(shot_, {"settle=1", in_.string(), out_.string()}));
    ASSERT_TRUE(run.wait_for("watching")) << run.err();

    // Written in ten pieces over about 2.5 s through one descriptor, as a
    // download or a copy over the network writes: each pause is shorter than
    // the settle time.
    const std::string bytes = testkit::read_file(dir_ / "clip.mp4");
    const int fd = open((in_ / "slow.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const size_t piece = bytes.size() / 10 + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        ASSERT_EQ(write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the writer's pace
        EXPECT_FALSE(fs::exists(out_ / "slow.jpg")) << "made before its last write";
    }
    const auto last_write = fs::last_write_time(in_ / "slow.mp4");
    close(fd);

    ASSERT_TRUE(run.wait_for("slow.mp4: made")) << run.err();
    EXPECT_GE(fs::last_write_time(out_ / "slow.jpg"), last_write);
    // One more file after it: by the time it is made, a second run of the
    // slow one would have been told.
    fs::rename(staged("next.mp4"), in_ / "next.mp4");
    ASSERT_TRUE(run.wait_for("next.mp4: made")) << run.err();
    EXPECT_EQ(run.seen("slow.mp4: made"), 1) << run.err();
    EXPECT_EQ(run.seen(": failed in"), 0) << run.err();
    // As a run on the whole clip makes it.
    const std::string single = work_ / "single.jpg";
    ASSERT_EQ(
        testkit::run({kShot, "width=160", "cols=2", "rows=2", dir_ / "clip.mp4", single}).exit_code,
        0);
    EXPECT_EQ(testkit::read_file(out_ / "slow.jpg"), testkit::read_file(single));
}

TEST_F(Watch, TenClipsMovedInAtOnceAndARenamedOneAreAllMade) {
    fs::create_directories(in_ / "deep");
    testkit::write_file((in_ / "notes.nfo").string(), "not video");
    // Files renamed into place are whole: made without their (long) settle time.
    WatchRun run(with(shot_, {"settle=100", "remove_deleted=1", in_.string(), out_.string()}));
    ASSERT_TRUE(run.wait_for("watching")) << run.err();
    std::vector<std::string> staged_clips;
    for (int i = 0; i < 10; ++i) staged_clips.push_back(staged("c" + std::to_string(i) + ".mp4"));
    for (int i = 0; i < 10; ++i)
        fs::rename(staged_clips[i],
                   in_ / (i < 5 ? "" : "deep") / ("c" + std::to_string(i) + ".mp4"));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(run.wait_for("c" + std::to_string(i) + ".mp4: made")) << run.err();

    // A rename is a new name: made under it; the old output, made by this
    // run, goes with remove_deleted=1.
    fs::rename(in_ / "c0.mp4", in_ / "renamed.mp4");
    ASSERT_TRUE(run.wait_for("renamed.mp4: made")) << run.err();
    ASSERT_TRUE(run.wait_for("c0.mp4: deleted")) << run.err();
    // A folder moved in whole, and one moved away.
    fs::create_directories(work_.path() / "staging" / "season");
    fs::rename(staged("season/e1.mp4"), work_.path() / "staging" / "season" / "e1.mp4");
    fs::rename(work_.path() / "staging" / "season", in_ / "season");
    ASSERT_TRUE(run.wait_for("season/e1.mp4: made")) << run.err();
    fs::rename(in_ / "deep", work_.path() / "deep-away");
    ASSERT_TRUE(run.wait_for("deep/c9.mp4: deleted")) << run.err();

    std::vector<std::string> want = {"c1.jpg", "c2.jpg",      "c3.jpg",
                                     "c4.jpg", "renamed.jpg", "season/e1.jpg"};
    // The folder moved away takes its five: their outputs were this run's.
    for (int i = 5; i < 10; ++i)
        ASSERT_TRUE(run.wait_for("deep/c" + std::to_string(i) + ".mp4: deleted"));
    EXPECT_EQ(files_below(out_), want);
    EXPECT_EQ(run.seen("made in"), 12) << run.err();
}

TEST_F(Watch, ABrokenClipFailsOnceAndIsTriedAgainOnlyWhenItChanges) {
    fs::create_directories(in_);
    testkit::write_file((in_ / "broken.mp4").string(), "not a video at all");
    fs::copy_file(dir_ / "clip.mp4", in_ / "good.mp4");
    // A stale output of someone else's stays when its video goes.
    fs::create_directories(out_);
    testkit::write_file((out_ / "gone.jpg").string(), "theirs");
    // Rescans every half second: each one looks at the broken clip again.
    WatchRun run(with(shot_, {"rescan=0.5", "remove_deleted=1", in_.string(), out_.string()}));
    ASSERT_TRUE(run.wait_for("1 failed file is not tried again")) << run.err();
    EXPECT_EQ(run.seen("broken.mp4: failed"), 1) << run.err();
    EXPECT_EQ(run.seen("good.mp4: made"), 1) << run.err();

    // Opened for writing and closed unchanged, and several rescans later:
    // still not tried again.
    close(open((in_ / "broken.mp4").c_str(), O_WRONLY));
    for (int i = 0; i < 3; ++i) {
        fs::rename(staged("s" + std::to_string(i) + ".mp4"),
                   in_ / ("s" + std::to_string(i) + ".mp4"));
        ASSERT_TRUE(run.wait_for("s" + std::to_string(i) + ".mp4: made")) << run.err();
    }
    EXPECT_EQ(run.seen("broken.mp4: failed"), 1) << run.err();

    // Once it changes (here into a real clip), it is made.
    fs::copy_file(dir_ / "other.mkv", in_ / "broken.mp4", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(run.wait_for("broken.mp4: made")) << run.err();
    EXPECT_EQ(testkit::read_file(out_ / "gone.jpg"), "theirs");
}

TEST_F(Watch, SigtermLeavesNoTemporaryFileAndARestartMakesTheRest) {
    fs::create_directories(in_);
    for (int i = 0; i < 6; ++i)
        fs::copy_file(dir_ / "clip.mp4", in_ / ("c" + std::to_string(i) + ".mp4"));
    const std::vector<std::string> shot = {kShot, "width=640", "cols=4", "rows=4", "jobs=1"};
    WatchRun run(with(shot, {"watch=1", "settle=0", in_.string(), out_.string()}));
    ASSERT_TRUE(run.wait_for(": made in")) << run.err();
    const int status = run.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::vector<std::string> kept = files_below(out_);
    for (const std::string& name : kept) EXPECT_NE(name[0], '.') << name;
    ASSERT_GE(kept.size(), 1u);
    ASSERT_LT(kept.size(), 6u) << "the run ended before SIGTERM could find a file at work";

    const testkit::RunResult r = testkit::run(with(shot, {in_.string(), out_.string()}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(std::to_string(6 - kept.size()) + " made, " + std::to_string(kept.size()) +
                         " up to date"),
              std::string::npos)
        << r.err;
}

TEST_F(Watch, AFileThatComesDuringTheFirstPassIsMadeAheadOfTheBacklog) {
    fs::create_directories(in_);
    for (int i = 0; i < 6; ++i)
        fs::copy_file(dir_ / "clip.mp4", in_ / ("old" + std::to_string(i) + ".mp4"));
    // The backlog is made one file at a time, each a grid of exact frames.
    WatchRun run({kShot, "width=640", "cols=4", "rows=4", "jobs=1", "watch=1", "settle=0.2",
                  in_.string(), out_.string()});
    ASSERT_TRUE(run.wait_for(": made in")) << run.err();
    fs::rename(staged("new.mp4"), in_ / "new.mp4");
    ASSERT_TRUE(run.wait_for("new.mp4: made")) << run.err();
    // A new arrival waits for the file at work, not for the backlog.
    const size_t at = run.err().find("new.mp4: made");
    int before = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t old = run.err().find("old" + std::to_string(i) + ".mp4: made");
        before += old != std::string::npos && old < at;
    }
    EXPECT_LT(before, 6) << run.err();
    ASSERT_TRUE(run.wait_for("7 made, 0 up to date")) << run.err();
}

TEST_F(Watch, FilesMovedInWhileTheFirstLookReadsTheTreeAreMade) {
    // Five thousand folders take the first look about a tenth of a second to
    // watch and read; clips land at the start, the middle and the end of the
    // tree every 40 ms from the start of the run, before, during and after
    // the look.
    constexpr int kFolders = 5000, kClips = 8;
    for (int i = 0; i < kFolders; ++i) fs::create_directories(in_ / ("f" + std::to_string(i)));
    std::vector<std::string> clips;
    for (int i = 0; i < kClips; ++i) clips.push_back(staged("e" + std::to_string(i) + ".mp4"));
    WatchRun run(with(shot_, {in_.string(), out_.string()}));
    for (int i = 0; i < kClips; ++i) {
        const int folder = (i % 3) * (kFolders - 1) / 2;
        fs::rename(clips[i],
                   in_ / ("f" + std::to_string(folder)) / ("e" + std::to_string(i) + ".mp4"));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the arrivals' pace
    }
    for (int i = 0; i < kClips; ++i)
        EXPECT_TRUE(run.wait_for("e" + std::to_string(i) + ".mp4: made")) << run.err();
}

TEST_F(Watch, WithJellyfinTilesTheLibraryKeepsItsTilesUpToDate) {
    fs::create_directories(in_ / "Show");
    WatchRun run({kShot, "watch=1", "settle=0.2", "jellyfin=1", "interval=1", "fast=1", "width=320",
                  "cols=2", "rows=2", in_.string(), in_.string()});
    ASSERT_TRUE(run.wait_for("watching")) << run.err();
    fs::rename(staged("e1.mp4"), in_ / "Show" / "e1.mp4");
    ASSERT_TRUE(run.wait_for("Show/e1.mp4: made")) << run.err();
    // The tiles written beside the video are no new arrivals.
    fs::rename(staged("e2.mp4"), in_ / "Show" / "e2.mp4");
    ASSERT_TRUE(run.wait_for("Show/e2.mp4: made")) << run.err();
    EXPECT_EQ(run.seen(": made in"), 2) << run.err();
    EXPECT_EQ(run.seen("not video"), run.seen("0 not video")) << run.err();
    // 60 frames at 25 a second: 3 thumbnails of 160 pixels, one tile of 2 x 2.
    for (const char* e : {"e1", "e2"})
        EXPECT_EQ(files_below(in_ / "Show" / (std::string(e) + ".trickplay")),
                  (std::vector<std::string>{"160 - 2x2/0.jpg", "mosaicshot-tiles.txt"}));
}

TEST_F(Watch, BadValuesAreRefusedBeforeAnyWork) {
    fs::create_directories(in_);
    fs::copy_file(dir_ / "clip.mp4", in_ / "a.mp4");
    for (const std::string word : {"settle=-1", "settle=soon", "rescan=5m"}) {
        const testkit::RunResult r = testkit::run(with(shot_, {word, in_.string(), out_.string()}));
        EXPECT_EQ(r.exit_code, 1) << word;
        EXPECT_EQ(r.out, "Invalid " + word + ": must be 0 or more seconds\n") << word;
        EXPECT_FALSE(fs::exists(out_)) << word;
    }
}

}  // namespace
