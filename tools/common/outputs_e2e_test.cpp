// The five programs as a user meets them when things go wrong: interrupted,
// out of disk space, pointed at folders and sources that cannot work. Every
// output must be whole or absent, with no temporary file left behind.
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "tools/common/e2e_programs.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Shared inputs, made once: they are the slow part of these tests.
class Inputs : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("outputs", [](const fs::path& dir) {
            // Long enough that every program is still at work when it is stopped.
            testkit::write_index_video(dir / "long.avi", 1500, 160, 120, 25);
            testkit::write_index_video(dir / "short.avi", 40, 160, 120, 25);
            cv::Mat noise(240, 320, CV_8UC3);
            {
                // Frames that do not compress: they fill a small disk at once.
                cv::VideoWriter w(dir / "noise.avi", cv::CAP_FFMPEG,
                                  cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25, noise.size());
                for (int i = 0; i < 20; ++i) {
                    cv::randu(noise, 0, 256);
                    w << noise;
                }
            }
            std::string list;
            for (int i = 0; i < 60; ++i) {
                cv::randu(noise, 0, 256);
                const std::string name = dir / ("p" + std::to_string(i) + ".png");
                cv::imwrite(name, noise);
                list += name + "\n";
            }
            testkit::write_file(dir / "pictures.dat", list);
        });
    }
    static std::string in(const std::string& name) { return dir_ / name; }

  public:
    static fs::path inputs() { return dir_; }

  protected:
    static fs::path dir_;
    testkit::TempDir out_;
};

fs::path Inputs::dir_;

// --- Signals -----------------------------------------------------------------

struct Interrupt {
    std::string name;
    std::function<std::vector<std::string>(const std::string& in, const fs::path& out)> args;
    std::string old_output;  // in the output folder, must survive untouched
    // When to send the signal: the program (pid) or its output folder has
    // reached this state.
    std::function<bool(int pid, const fs::path& out)> moment;
};

bool hidden_file(const fs::path& dir, uintmax_t at_least = 0) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        std::error_code ec;
        if (n[0] == '.' && fs::file_size(e.path(), ec) >= at_least && !ec) return true;
    }
    return false;
}

// Started: the program itself runs (the child has called exec) and has one of
// the inputs open, so its own start-up is behind it.
bool reading_inputs(int pid, const fs::path& inputs) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe.filename() == "outputs_e2e_tests") return false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.parent_path() == fs::canonical(inputs)) return true;
    }
    return false;
}

// Waits, up to a deadline, until `moment` comes. False, with `why` filled in,
// when it did not come: the child ended first, or the deadline passed.
bool wait_for(int pid, const std::function<bool()>& moment, std::string* why) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!moment()) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *why =
                "the program ended (status " + std::to_string(status) + ") before the moment came";
            return false;
        }
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *why = "the moment did not come within 60 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const auto temp_exists = [](int, const fs::path& d) { return hidden_file(d); };
const auto temp_grown = [](int, const fs::path& d) { return hidden_file(d, 200000); };

class Signals : public Inputs, public testing::WithParamInterface<std::tuple<Interrupt, int>> {};

TEST_P(Signals, LeaveTheOldOutputAndNoTemporaryFile) {
    const auto& [c, sig] = GetParam();
    const fs::path out = out_.path() / "out";
    fs::create_directory(out);
    testkit::write_file(out / c.old_output, "old content");
    const std::set<std::string> before = names_in(out);
    // What the program keeps in the system's temporary folder (the writers'
    // links to their files) goes as well.
    const fs::path scratch = out_.path() / "tmp";
    fs::create_directory(scratch);
    setenv("TMPDIR", scratch.c_str(), 1);
    const int pid = testkit::start(c.args(dir_.string() + "/", out), out);
    unsetenv("TMPDIR");

    int status = 0;
    std::string why;
    ASSERT_TRUE(wait_for(
        pid, [&] { return c.moment(pid, out); }, &why))
        << c.name << ": " << why;
    kill(pid, sig);
    status = testkit::wait(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    const auto left = [&] {
        std::set<std::string> names = names_in(out);
        if (c.name == "mosaicshot_first_written") names.erase("sheet_0.png");  // complete, allowed
        return names;
    };
    // A helper that got the signal too may still be cleaning up.
    for (int i = 0; i < 500 && left() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(left(), before);
    EXPECT_EQ(testkit::read_file(out / c.old_output), "old content");
    EXPECT_TRUE(names_in(scratch).empty()) << *names_in(scratch).begin();
}

const Interrupt kInterrupts[] = {
    {"mosaicshot_start",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kShot,      "width=1600",    "cols=10",  "rows=10",
                                         "images=8", in + "long.avi", "sheet.png"};
     },
     "sheet_7.png", [](int pid, const fs::path&) { return reading_inputs(pid, Inputs::inputs()); }},
    {"mosaicshot_temporary",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kShot,      "width=1600",    "cols=10",  "rows=10",
                                         "images=8", in + "long.avi", "sheet.png"};
     },
     "sheet_7.png", temp_exists},
    {"mosaicshot_first_written",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kShot,      "width=1600",    "cols=10",  "rows=10",
                                         "images=8", in + "long.avi", "sheet.png"};
     },
     "sheet_7.png", [](int, const fs::path& d) { return fs::exists(d / "sheet_0.png"); }},
    {"mosaicreel_start",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kReel,         "width=1280",    "cols=4",  "rows=4",
                                         "fourcc=FFV1", in + "long.avi", "wall.avi"};
     },
     "wall.avi", [](int pid, const fs::path&) { return reading_inputs(pid, Inputs::inputs()); }},
    {"mosaicreel_temporary",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kReel,         "width=1280",    "cols=4",  "rows=4",
                                         "fourcc=FFV1", in + "long.avi", "wall.avi"};
     },
     "wall.avi", temp_exists},
    {"mosaicreel_encoding",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kReel,         "width=1280",    "cols=4",  "rows=4",
                                         "fourcc=FFV1", in + "long.avi", "wall.avi"};
     },
     "wall.avi", temp_grown},
    {"mosaicloop_composing",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kLoop,       "width=1280",    "cols=4", "rows=4",
                                         "frames=40", in + "long.avi", "a.gif"};
     },
     "a.gif", [](int, const fs::path& d) { return fs::exists(d / "a.gif_1.jpg"); }},
    {"mosaicloop_in_loopforge",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kLoop,       "width=1280",    "cols=4", "rows=4",
                                         "frames=40", in + "long.avi", "a.gif"};
     },
     "a.gif", temp_exists},
    {"loopforge_start",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kForge, in + "pictures.dat", "out.gif", "100"};
     },
     "out.gif", [](int pid, const fs::path&) { return reading_inputs(pid, Inputs::inputs()); }},
    {"loopforge_temporary",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kForge, in + "pictures.dat", "out.gif", "100"};
     },
     "out.gif", temp_exists},
    {"tweenix_temporary",
     [](const std::string& in, const fs::path&) {
         return std::vector<std::string>{kTween, "ratio=10", "fourcc=FFV1", in + "long.avi",
                                         "slow.avi"};
     },
     "slow.avi", temp_exists},
    {"tweenix_encoding",
     [](const std::string& in, const fs::path&) {
         // Frames that do not compress: the writer's first buffer reaches the
         // file within the first pair, not after sixty.
         return std::vector<std::string>{kTween, "ratio=10", "fourcc=FFV1", in + "noise.avi",
                                         "slow.avi"};
     },
     "slow.avi", temp_grown},
};

INSTANTIATE_TEST_SUITE_P(Programs, Signals,
                         testing::Combine(testing::ValuesIn(kInterrupts),
                                          testing::Values(SIGINT, SIGTERM)),
                         [](const auto& info) {
                             const int sig = std::get<1>(info.param);
                             return std::get<0>(info.param).name +
                                    (sig == SIGINT ? "_INT" : "_TERM");
                         });

TEST_F(Inputs, HangupCleansUpToo) {
    const fs::path out = out_.path();
    const int pid = testkit::start(
        {kReel, "width=1280", "cols=4", "rows=4", "fourcc=FFV1", in("long.avi"), "wall.avi"}, out);
    std::string why;
    ASSERT_TRUE(wait_for(
        pid, [&] { return hidden_file(out); }, &why))
        << why;
    kill(pid, SIGHUP);
    const int status = testkit::wait(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    EXPECT_TRUE(names_in(out).empty());
}

// --- A full disk ---------------------------------------------------------------

// A small file system of its own, full after a few hundred kilobytes.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& where) : where_(where) {
        fs::create_directory(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount(where_.c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_;
};

struct FullDisk {
    std::string name;
    std::vector<std::string> args;  // "IN/" and "OUT/" stand for the folders
    int exit_code;
    std::string message;  // the start of standard output's last line
};

class DiskFull : public Inputs, public testing::WithParamInterface<FullDisk> {};

TEST_P(DiskFull, FailsWithoutLeavingAFile) {
    const FullDisk& c = GetParam();
    SmallDisk disk(out_.path() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "can't mount a small tmpfs here: " << disk.why();
    const fs::path out = out_.path() / "disk";
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (a.rfind("IN/", 0) == 0) a = in(a.substr(3));
        if (a.rfind("OUT/", 0) == 0) a = (out / a.substr(4)).string();
        args.push_back(a);
    }
    const auto r = testkit::run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_TRUE(names_in(out).empty()) << *names_in(out).begin();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DiskFull,
    testing::Values(
        FullDisk{
            "mosaicreel",
            {kReel, "width=640", "cols=2", "rows=2", "fourcc=FFV1", "IN/noise.avi", "OUT/wall.avi"},
            1,
            "Can't write output file: "},
        FullDisk{"mosaicreel_mp4",
                 {kReel, "width=640", "cols=2", "rows=2", "IN/noise.avi", "OUT/wall.mp4"},
                 1,
                 "Can't write output file: "},
        FullDisk{"tweenix",
                 {kTween, "ratio=1", "fourcc=FFV1", "IN/noise.avi", "OUT/slow.avi"},
                 1,
                 "Can't write output file: "},
        FullDisk{"mosaicshot",
                 {kShot, "width=2000", "cols=2", "rows=2", "IN/short.avi", "OUT/sheet.bmp"},
                 1,
                 "Can't write picture file: "},
        FullDisk{"mosaicloop",
                 {kLoop, "width=2000", "cols=2", "rows=2", "IN/short.avi", "OUT/a.gif"},
                 1,
                 "Can't write frame file: "},
        FullDisk{"loopforge",
                 {kForge, "IN/pictures.dat", "OUT/out.gif", "100"},
                 3,
                 "Can't write output file: "}),
    [](const auto& info) { return info.param.name; });

// --- Refused before any decoding ---------------------------------------------

// Records whether the source is opened while it lives.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() { close(fd_); }
    bool opened() const {
        char buf[4096];
        return read(fd_, buf, sizeof buf) > 0;
    }

  private:
    int fd_ = -1;
};

TEST_F(Inputs, UnusableOutputsAndSourcesAreRefusedBeforeTheSourceIsRead) {
    const std::string fifo = out_ / "fifo.avi";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path bin = out_.path() / "bin";
    fs::create_directory(bin);
    fs::copy_file(kLoop, bin / "mosaicloop");
    const std::string source = out_ / "source.avi";
    fs::copy_file(in("short.avi"), source);
    const std::string nowhere = out_ / "no/such/folder";
    const std::vector<std::string> grid = {"width=320", "cols=2", "rows=2"};
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    const Case cases[] = {
        {{kShot, source, nowhere + "/s.png"},
         "Can't write picture file: " + nowhere + "/s.png\n",
         1},
        {{kReel, source, nowhere + "/w.avi"}, "Can't open output file!\n", 254},
        {{kLoop, source, nowhere + "/a.gif"},
         "Can't create frame list file: " + nowhere + "/a.gif.dat\n",
         1},
        {{(bin / "mosaicloop").string(), source, out_ / "a.gif"},
         "Can't start " + (bin / "loopforge").string() + ": No such file or directory\n",
         1},
        {{kShot, fifo, out_ / "s.png"}, "Can't open source file: " + fifo + "\n", 1},
        {{kReel, fifo, out_ / "w.avi"}, "Can't open source file: " + fifo + "\n", 1},
        {{kLoop, fifo, out_ / "a.gif"}, "Can't open source file: " + fifo + "\n", 1},
        {{kTween, fifo, out_ / "t.avi"}, "Input file not opened!\n", 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.args[0]};
        if (c.args[0] != kTween) args.insert(args.end(), grid.begin(), grid.end());
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        OpenWatch source_watch(source), fifo_watch(fifo);
        const auto r = testkit::run(args);
        SCOPED_TRACE(c.out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(source_watch.opened());
        EXPECT_FALSE(fifo_watch.opened());
        EXPECT_EQ(names_in(out_.path()), (std::set<std::string>{"bin", "fifo.avi", "source.avi"}));
    }
}

// --- Outputs that are not files -------------------------------------------------

mode_t kind_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A device node (our own, made here: never the system's), a FIFO, a folder,
// and links to a device, as any program's output: each is refused with the
// program's line and left as it is.
TEST_F(Inputs, WhatIsNotARegularFileIsNeverReplaced) {
    const fs::path d = out_.path();
    ASSERT_EQ(::mknod((d / "dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_directory(d / "folder");
    fs::create_symlink("dev", d / "link");
    testkit::write_file(d / "list.dat", in("p0.png") + "\n" + in("p1.png") + "\n");
    const std::vector<std::string> grid = {"width=160", "cols=2", "rows=2"};
    struct Tool {
        std::vector<std::string> args;  // all but the output
        std::string line;               // the failure line, without the name where it has one
        bool named;
        int exit_code;
    };
    const Tool tools[] = {
        {{kShot, "width=160", "cols=2", "rows=2", in("short.avi")},
         "Can't write picture file: ",
         true,
         1},
        {{kReel, "width=160", "cols=2", "rows=2", in("short.avi")},
         "Can't open output file!",
         false,
         254},
        {{kLoop, "width=160", "cols=2", "rows=2", "frames=2", in("short.avi")},
         "Can't write output file: ",
         true,
         1},
        {{kForge, d / "list.dat"}, "Can't write output file: ", true, 3},
        {{kTween, in("short.avi")}, "Output file not opened!", false, 1},
    };
    const std::pair<std::string, std::string> outputs[] = {
        {"dev", "is a character device, not a file"},
        {"fifo", "is a FIFO, not a file"},
        {"folder", "is a folder, not a file"},
        {"link", "is a character device, not a file (a link to dev)"},
    };
    for (const Tool& t : tools) {
        for (const auto& [name, kind] : outputs) {
            // Every program's output goes through one check: all kinds for one, a
            // device and a link for the others.
            if (t.args[0] != kShot && (name == "fifo" || name == "folder")) continue;
            std::vector<std::string> args = t.args;
            const std::string out = d / name;
            args.push_back(out);
            if (t.args[0] == kForge) args.push_back("100");
            const auto r = testkit::run(args);
            SCOPED_TRACE(args[0] + " " + name);
            EXPECT_EQ(r.exit_code, t.exit_code);
            const std::string line = t.line + (t.named ? out : "") + "\n";
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), line.size())), line)
                << r.out;
            EXPECT_NE(r.err.find(out + " " + kind), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(kind_of(d / "dev"), S_IFCHR);
    EXPECT_EQ(kind_of(d / "fifo"), S_IFIFO);
    EXPECT_EQ(kind_of(d / "folder"), S_IFDIR);
    EXPECT_EQ(kind_of(d / "link"), S_IFLNK);
    EXPECT_TRUE(fs::is_empty(d / "folder"));
    EXPECT_EQ(names_in(d), (std::set<std::string>{"dev", "fifo", "folder", "link", "list.dat"}));
}

// --- Faults that used to abort -----------------------------------------------------

// Under a memory limit, as containers and batch jobs set one: a failed
// allocation is one line and exit code 1, with no abort and no file left.
// (Left out of the sanitizer stage: the address sanitizer's shadow memory
// cannot live under an address-space limit.)
TEST_F(Inputs, NotEnoughMemoryIsOneLineAndLeavesNothing) {
    const std::string old = "old";
    testkit::write_file(out_ / "big.png", old);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{kShot, "width=16000", "cols=4", "rows=4", in("short.avi"), out_ / "big.png"},
         "Not enough memory to make " + out_ / "big.png" + "\n"},
        // The canvas is what fails, whatever the cores (with two, 8000 wide fails
        // earlier, on the worker threads; top_failure_test has that case).
        {{kReel, "width=16000", "cols=4", "rows=4", in("short.avi"), out_ / "big.mp4"},
         "Not enough memory to make " + out_ / "big.mp4" + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -v 600000; exec \"$0\" \"$@\""};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testkit::run(args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(out_.path()), std::set<std::string>{"big.png"});
        EXPECT_EQ(testkit::read_file(out_ / "big.png"), old);
    }
}

// Whoever reads the output goes away (`| head -1`): the run ends as on
// SIGTERM, its temporary files go and the old output stays.
TEST_F(Inputs, AClosedStandardOutputEndsTheRunCleanly) {
    const std::string old = "old";
    const struct {
        std::vector<std::string> args;
        std::string output;
        size_t let_through;  // bytes read before the pipe is closed
        bool ignored;        // SIGPIPE ignored by whoever started it
    } cases[] = {
        // The size line goes through; the pair lines come once the video is begun.
        {{kTween, in("long.avi"), out_ / "slow.avi"}, "slow.avi", 1, false},
        {{kTween, in("long.avi"), out_ / "slow.avi"}, "slow.avi", 1, true},
        // Its first line comes once the frames and their list are written.
        {{kLoop, "width=160", "cols=2", "rows=2", "frames=3", in("short.avi"), out_ / "l.gif"},
         "l.gif",
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.ignored ? " with SIGPIPE ignored" : ""));
        testkit::write_file(out_ / c.output, old);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            ::close(fds[0]);
            ::close(fds[1]);
            signal(SIGPIPE, c.ignored ? SIG_IGN : SIG_DFL);
            std::vector<char*> argv;
            for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        char byte;
        for (size_t i = 0; i < c.let_through; ++i) ASSERT_EQ(::read(fds[0], &byte, 1), 1);
        ::close(fds[0]);
        const int status = testkit::wait(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        EXPECT_EQ(testkit::read_file(out_ / c.output), old);
        EXPECT_EQ(names_in(out_.path()), std::set<std::string>{c.output});
        fs::remove(out_ / c.output);
    }
}

// --- Hostile pictures ----------------------------------------------------------

void write_gif(const std::string& path, int screen_w, int screen_h, int w, int h) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(gif, screen_w, screen_h, 1, 0, map);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(std::min(w, 64)), 1);
    // Only a few lines: the size is refused before the pixels are read.
    for (int y = 0; y < std::min(h, 2); ++y) EGifPutLine(gif, line.data(), std::min(w, 64));
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
}

TEST_F(Inputs, PicturesOverTheirPixelLimitAreRefusedBeforeDecoding) {
    write_gif(out_ / "screen.gif", 60000, 60000, 1, 1);
    write_gif(out_ / "frame.gif", 100, 100, 20000, 20000);
    // A PNG header that declares 40000 x 10000 pixels, and nothing after it.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x9c\x40\0\0\x27\x10\x08\x02\0\0\0", 29);
    testkit::write_file(out_ / "wide.png", png);
    for (const std::string name : {"screen.gif", "frame.gif", "wide.png"}) {
        testkit::write_file(out_ / "list.dat", name + "\n");
        const auto r = testkit::run({kForge, "list.dat", "out.gif", "100"}, out_.path());
        EXPECT_EQ(r.exit_code, 3) << name;
        EXPECT_EQ(r.out, "Picture too large for a GIF: " + name + "\n");
        EXPECT_NE(r.err.find("a picture may have 268435456 at most"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out_ / "out.gif"));
    }
}

}  // namespace
