// The programs on any number of cores: the same bytes whatever share of the
// machine a run is given, and a run confined to two cores keeps its threads
// to a few.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "tools/common/e2e_programs.h"

namespace fs = std::filesystem;

namespace {

class Cores : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("cores", [](const fs::path& dir) {
            // B-frames and several keyframes: the plan cuts and shares the work
            // differently for every count.
            testkit::write_index_video_h264(dir / "clip.mp4", 300, 320, 240, 25, 40);
            testkit::write_index_video_h264(dir / "long.mp4", 1500, 640, 360, 25, 100);
            fs::create_directories(dir / "folder");
            testkit::write_index_video_h264(dir / "folder/a.mp4", 200, 320, 240, 25, 50);
            testkit::write_index_video_h264(dir / "folder/b.mp4", 120, 256, 144, 25, 30);
            testkit::write_index_video(dir / "folder/c.avi", 90, 160, 120, 25);
        });
    }
    static std::string in(const std::string& name) { return dir_ / name; }
    static fs::path dir_;
};

fs::path Cores::dir_;

// Every file under `dir` by its path inside it, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = testkit::read_file(e.path());
    return files;
}

std::vector<std::string> with_threads(int n, const std::vector<std::string>& argv) {
    std::vector<std::string> out = {testkit::find_program("env"),
                                    "MOSAIC_THREADS=" + std::to_string(n)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

TEST_F(Cores, OutputsAreTheSameBytesOnAnyNumberOfThreads) {
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> keys;
        std::string source, output;  // output "": the folder run's own output folder
    } cases[] = {
        {"sheet", kShot, {"width=400", "cols=6", "rows=5"}, in("clip.mp4"), "s.png"},
        {"fast=1", kShot, {"width=400", "cols=6", "rows=5", "fast=1"}, in("clip.mp4"), "f.png"},
        {"scrubbing tiles",
         kShot,
         {"width=320", "cols=4", "rows=3", "interval=1", "vtt=1"},
         in("clip.mp4"),
         "t.jpg"},
        {"wall", kReel, {"width=320", "cols=3", "rows=3"}, in("clip.mp4"), "w.mp4"},
        {"loop GIF",
         kLoop,
         {"width=320", "cols=3", "rows=2", "frames=6", "delay=100"},
         in("clip.mp4"),
         "l.gif"},
        {"loop WebP",
         kLoop,
         {"width=320", "cols=3", "rows=2", "frames=6", "delay=100"},
         in("clip.mp4"),
         "l.webp"},
        {"tweenix", kTween, {"ratio=2", "end_time=2"}, in("clip.mp4"), "t.mp4"},
        {"folder run", kShot, {"width=320", "cols=3", "rows=3"}, in("folder"), ""},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> first;
        for (int n : {1, 2, 4, 16}) {
            testkit::TempDir out;
            std::vector<std::string> argv = {c.program};
            argv.insert(argv.end(), c.keys.begin(), c.keys.end());
            argv.push_back(c.source);
            argv.push_back(c.output.empty() ? out / "sheets" : out / c.output);
            const testkit::RunResult r = testkit::run(with_threads(n, argv));
            ASSERT_EQ(r.exit_code, 0) << c.what << " on " << n << " threads: " << r.err;
            std::map<std::string, std::string> files = files_in(out.path());
            ASSERT_FALSE(files.empty()) << c.what;
            if (n == 1) {
                first = std::move(files);
                continue;
            }
            ASSERT_EQ(files.size(), first.size()) << c.what << " on " << n << " threads";
            for (const auto& [name, bytes] : first)
                EXPECT_TRUE(files[name] == bytes)
                    << c.what << ": " << name << " differs on " << n << " threads";
        }
    }
}

// Tasks of `pid` and of its children (a folder run's single-file runs).
int threads_of_run(pid_t pid) {
    auto tasks = [](const std::string& p) {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + p + "/task", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    };
    int n = tasks(std::to_string(pid));
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) != 0) continue;
            if (std::stol(line.substr(5)) == pid) n += tasks(name);
            break;
        }
    }
    return n;
}

// The most threads the run had alive at once, sampled until it ended; its
// exit status in `status`.
int peak_threads(const std::vector<std::string>& argv, int& status) {
    const pid_t pid = testkit::start(argv);
    const auto deadline = std::chrono::steady_clock::now() + testkit::kProgramDeadline;
    int peak = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "overdue: " << argv[0];
            break;
        }
        peak = std::max(peak, threads_of_run(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return peak;
}

// Two of the cores this test may use, as taskset names them.
std::string two_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::string list;
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        list += (taken++ ? "," : "") + std::to_string(c);
    }
    return list;
}

TEST_F(Cores, ARunGivenTwoCoresKeepsToAFewThreads) {
    const std::string taskset = testkit::find_program("taskset");
    ASSERT_FALSE(taskset.empty()) << "taskset is needed";
    const std::string cores = two_cores();
    testkit::TempDir out;
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        int most;  // threads alive at once, over every process of the run
    } cases[] = {
        // The main thread, one more worker, decoders of one thread each.
        {"sheet", {kShot, "width=800", "cols=10", "rows=10", in("long.mp4"), out / "s.png"}, 4},
        // Besides: the thread that feeds the encoder, and the encoder's own
        // (about three on two cores).
        {"wall", {kReel, "width=640", "cols=4", "rows=4", in("long.mp4"), out / "w.mp4"}, 8},
        // Two single-file runs at once, each told a share of the two cores.
        {"folder run", {kShot, "width=320", "cols=4", "rows=4", in("folder"), out / "f"}, 6},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {taskset, "-c", cores};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        int status = -1;
        const int peak = peak_threads(argv, status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        EXPECT_GE(peak, 1) << c.what;
        EXPECT_LE(peak, c.most) << c.what << " on cores " << cores;
    }
    // A share handed down (as a folder run hands it to each child) holds on
    // any machine: one thread, the decoders' included.
    int status = -1;
    const int peak = peak_threads(
        with_threads(1, {kShot, "width=800", "cols=10", "rows=10", in("long.mp4"), out / "o.png"}),
        status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LE(peak, 2) << "a sheet given one thread";
}

}  // namespace
