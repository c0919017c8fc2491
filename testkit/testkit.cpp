/*
 * Runs programs for the tests, gives them folders to work in, and makes and measures pictures and
 * clips. run() and run_on_terminal() fork a program and gather its output through collect(), while
 * start() and wait() handle one left in the background, sharing a table of command lines by pid.
 * Programs that outlast kProgramDeadline are killed and fail the test; ffmpeg gets the same limit
 * from the timeout command. The index clips carry a number in the stripes of each frame, drawn by
 * index_frame() and decoded by read_index(), so a test can tell which picture it was given.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testkit {

namespace {

// The ffmpeg program, with the deadline every program a test starts has.
std::string ffmpeg_command() {
    // At the deadline timeout sends SIGTERM, and SIGKILL 5 seconds later if that was not enough.
    // It then exits with a nonzero status, which the callers of std::system turn into an
    // exception.
    return "timeout -k 5 " + std::to_string(kProgramDeadline.count()) +
           " ffmpeg -nostdin -loglevel error -y";
}

// In a forked child: runs argv[0] in `cwd`; exits 126 or 127 when it cannot.
[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::filesystem::path& cwd) {
    // _exit, not exit: the child holds copies of the parent's stdio buffers and exit handlers, and
    // must neither flush nor run them.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path; a relative one is resolved after
    // the chdir above.
    execv(args[0], args.data());
    _exit(127);
}

// Starts argv[0] with standard output on `out_fd` and standard error on
// `err_fd`; `close_in_child` are the parent's ends, closed in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int out_fd,
            int err_fd, std::initializer_list<int> close_in_child) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // A child that kept the reading end of its own pipe would never be told that the reader
        // had gone.
        for (int fd : close_in_child) close(fd);
        close(out_fd);
        close(err_fd);
        exec_child(argv, cwd);
    }
    return pid;
}

// Text for failure messages, not for a shell: an argument with spaces or special characters is put
// in quotes, and an empty one shows as ''.
std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        const bool plain =
            !a.empty() && a.find_first_of(" \t\n'\"\\$`;&|<>()*?") == std::string::npos;
        line += plain ? a : "'" + a + "'";
    }
    return line;
}

// The command lines of the programs start() began, by pid, for wait().
std::map<pid_t, std::string>& started() {
    static std::map<pid_t, std::string> lines;
    return lines;
}

// Kills a program that is past its deadline, and fails the test that ran it.
void overdue(pid_t pid, const std::string& command) {
    // Only sends the signal: the caller still has to reap the process. The failure recorded here
    // does not stop the test, so control returns to the caller.
    kill(pid, SIGKILL);
    ADD_FAILURE() << "did not finish within " << kProgramDeadline.count()
                  << " s, so it was killed: " << command;
}

// Reads `out_fd` and `err_fd` to their ends without letting either fill up,
// then reaps `pid`. A program past its deadline is killed.
RunResult collect(pid_t pid, int out_fd, int err_fd, const std::string& command) {
    RunResult r;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + kProgramDeadline;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew each round, so a program that keeps printing a little
        // cannot push its deadline back. With none left, the result is 0, the same as a poll that
        // timed out.
        const int ready = left.count() > 0 ? poll(fds, 2, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            // Its children may hold the streams open: stop reading, and reap it.
            overdue(pid, command);
            for (pollfd& f : fds)
                if (f.fd >= 0) close(f.fd);
            break;
        }
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A finished stream has fd -1, which poll() skips. A hang-up still leads to a read,
            // since output may be waiting in the pipe; only a read that gives nothing closes the
            // stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {  // the end, or EIO from a terminal once the last writer is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported the way shells do, as 128 plus its number: a program killed by
    // overdue() gives 128 + 9 = 137.
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exit_code = 128 + WTERMSIG(status);
    return r;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(argv, cwd, out_pipe[1], err_pipe[1], {out_pipe[0], err_pipe[0]});
    // The parent must drop its writing ends before it reads: while one is open the pipes never
    // reach their end, and collect() would wait out the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return collect(pid, out_pipe[0], err_pipe[0], command_line(argv));
}

RunResult run_on_terminal(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    int out_pipe[2];
    if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    // Only standard error is the terminal; standard output stays a pipe, so the two can be checked
    // apart. Text read from a terminal normally has its newlines turned into "\r\n".
    const pid_t pid = spawn(argv, cwd, out_pipe[1], slave, {out_pipe[0], master});
    close(out_pipe[1]);
    close(slave);
    return collect(pid, out_pipe[0], master, command_line(argv));
}

std::string program(const std::string& name) {
    // Looks beside the running test's own executable, so the result does not depend on the current
    // folder.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current folder: "/usr/bin::/opt" tries /usr/bin, "."
        // and /opt in that order. The first match wins, and an empty string says there was none.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

int start(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Ignored signals and the blocked mask survive exec, so both are reset; otherwise a test
        // that had changed its own could start a program deaf to SIGINT or SIGTERM.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // With no one reading its output, a background program on a pipe could fill it and block;
        // /dev/null takes everything.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        exec_child(argv, cwd);
    }
    started()[pid] = command_line(argv);
    return pid;
}

int wait(int pid) {
    std::string command = "process " + std::to_string(pid);
    // The entry is dropped because the system may give the same pid to a later program.
    if (const auto it = started().find(pid); it != started().end()) {
        command = it->second;
        started().erase(it);
    }
    const auto deadline = std::chrono::steady_clock::now() + kProgramDeadline;
    int status = 0;
    // Polls every 5 ms, since a blocking waitpid() has no time limit. The result is the raw wait
    // status, to be taken apart with WIFEXITED and its kin, or -1 when the program had to be
    // killed.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            overdue(pid, command);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mosaic-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in this string, so path_ is taken from it only
    // afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path shared_inputs(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& make) {
    namespace fs = std::filesystem;
    fs::path dir;
    if (const char* run = std::getenv("MOSAIC_TEST_INPUTS"); run && *run) {
        // One folder for a whole run of the tests (the release and the
        // sanitizer builds alike), which the runner empties before it starts.
        dir = fs::path(run) / name;
    } else {
        // Keyed by the program's build, so that a rebuilt test makes them anew.
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const auto built = fs::last_write_time(self).time_since_epoch().count();
        dir = self.parent_path() / "test-inputs" / (name + "-" + std::to_string(built));
    }
    // The lock file stands beside the folder, not in it, because the folder is removed and made
    // again under the lock. Its parent must therefore exist first.
    fs::create_directories(dir.parent_path());
    // One process makes them in place (inputs may name each other by path);
    // the others wait for it on the lock.
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) ::close(fd);  // closing releases the lock
        }
    } lock{::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0)
        throw std::runtime_error("no lock for " + name);
    // The marker is written last, so if `make` throws or the process dies halfway, the next caller
    // finds no marker and starts from an empty folder.
    if (!fs::exists(dir / ".complete")) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        make(dir);
        write_file(dir / ".complete", "");
    }
    return dir;
}

void must(bool made, const std::string& what) {
    if (!made) throw std::runtime_error("could not make " + what);
}

cv::Mat index_frame(int index, int width, int height) {
    cv::Mat img(height, width, CV_8UC3,
                cv::Scalar((index * 37) % 200 + 30, (index * 11) % 200 + 30, 90));
    // Stripes cover the middle half of the height; the colour band around them
    // lets tests see that the frame is not black.
    int y0 = height / 4, y1 = height - height / 4;
    // The highest bit is leftmost: index 5 ends in white, black, white at the right. Bits above
    // kIndexBits are not drawn, so larger indexes repeat. Multiplying before dividing makes
    // neighbouring stripes share an edge even when the width is not a multiple of kIndexBits.
    for (int b = 0; b < kIndexBits; ++b) {
        bool on = (index >> (kIndexBits - 1 - b)) & 1;
        int x0 = b * width / kIndexBits, x1 = (b + 1) * width / kIndexBits;
        // The rectangle includes its second corner, hence the -1 on both coordinates.
        cv::rectangle(img, cv::Point(x0, y0), cv::Point(x1 - 1, y1 - 1),
                      on ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
    }
    return img;
}

int read_index(const cv::Mat& img, const cv::Rect& area) {
    cv::Mat roi = img(area);
    // An entirely black area is -1, distinct from index 0, whose stripes are black but whose
    // colour band is not. `area` must therefore take in some of the band. countNonZero accepts one
    // channel only, hence the reshape.
    if (cv::countNonZero(roi.reshape(1)) == 0) return -1;
    int y = area.height / 2;
    int value = 0;
    for (int b = 0; b < kIndexBits; ++b) {
        // Samples the centre of each stripe, the spot farthest from edges blurred by scaling or
        // compression. Bits are shifted in from the left: white, black, white builds 1, 2, 5.
        int x = (2 * b + 1) * area.width / (2 * kIndexBits);
        cv::Vec3b px = roi.at<cv::Vec3b>(y, x);
        int lum = (px[0] + px[1] + px[2]) / 3;
        value = (value << 1) | (lum > 127 ? 1 : 0);
    }
    return value;
}

void write_index_video(const std::string& path, int frames, int width, int height, double fps,
                       const std::string& fourcc) {
    // Four characters of `fourcc` are read, so it must have at least that many.
    cv::VideoWriter w(path, cv::CAP_FFMPEG,
                      cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), fps,
                      cv::Size(width, height), true);
    if (!w.isOpened()) throw std::runtime_error("cannot write test video " + path);
    for (int i = 0; i < frames; ++i) w << index_frame(i, width, height);
}

void write_index_video_h264(const std::string& path, int frames, int width, int height, int fps,
                            int gop) {
    TempDir tmp;
    for (int i = 0; i < frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d.png", i);
        cv::imwrite(tmp / name, index_frame(i, width, height));
    }
    std::ostringstream cmd;
    // The ultrafast preset turns B-frames off, so they are asked for explicitly. The 4:2:0 format
    // needs an even width and height.
    cmd << ffmpeg_command() << " -framerate " << fps << " -i '"
        << (tmp.path() / "f%06d.png").string()
        << "' -c:v libx264 -preset ultrafast -bf 3 -x264-params bframes=3 -g " << gop
        << " -crf 12 -pix_fmt yuv420p '" << path << "'";
    if (std::system(cmd.str().c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + path);
}

void write_cut_keyframe_video(const std::string& path, int pictures, int width, int height) {
    TempDir tmp;
    // One picture more than asked for, since the first is cut off below: with 6 pictures, indexes
    // 0 to 6 are encoded and 1 to 6 are shown.
    for (int i = 0; i <= pictures; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d.png", i);
        cv::imwrite(tmp / name, index_frame(i, width, height));
    }
    // Decoding order I0 I3 B1 B2 I6 B4 B5 ..., every I flagged a keyframe.
    const std::string whole = tmp / "whole.mp4";
    // At 1 frame a second, the cut of one frame is a shift of exactly one second. The x264
    // settings fix the picture types, so the order above does not depend on the content.
    ffmpeg("-framerate 1 -i '" + tmp / "f%06d.png" +
           "' -c:v libx264 -preset ultrafast -crf 10 -pix_fmt yuv444p -x264-params "
           "keyint=3:min-keyint=3:open-gop=1:bframes=2:b-adapt=0:b-pyramid=0:scenecut=0 '" +
           whole + "'");
    if (!remux_cut_by_edit_list(whole, path, 1))
        throw std::runtime_error("could not cut the first picture off: " + path);
}

void write_timed_index_video(const std::string& path, const std::vector<int>& times_ms, int width,
                             int height, const std::string& codec_args) {
    TempDir tmp;
    // Each picture's time, picked by its number: in a millisecond time base,
    // so that nothing on the way rounds it to a frame rate.
    std::string pts = "0";
    // Builds the expression from the last picture inwards: times 0, 40 and 100 give
    // if(eq(N,0),0,if(eq(N,1),40,if(eq(N,2),100,0))). The innermost 0 is reached only by a picture
    // past the list.
    for (size_t k = times_ms.size(); k-- > 0;) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06zu.png", k);
        // The stripes show the time in milliseconds, not the position in the list, so a decoded
        // frame tells its own timestamp. Times have to fit in kIndexBits bits.
        cv::imwrite(tmp / name, index_frame(times_ms[k], width, height));
        // Commas escaped from the filter graph.
        pts = "if(eq(N\\," + std::to_string(k) + ")\\," + std::to_string(times_ms[k]) + "\\," +
              pts + ")";
    }
    ffmpeg("-framerate 25 -i '" + tmp / "f%06d.png" + "' -vf 'settb=1/1000,setpts=" + pts +
           "' -fps_mode vfr " + codec_args + " '" + path + "'");
}

double mean_delta_e(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat fa, fb, la, lb;
    // For float input the Lab conversion expects channels from 0 to 1 and gives L from 0 to 100;
    // 8-bit input would be rescaled and rounded.
    a.convertTo(fa, CV_32F, 1 / 255.0);
    b.convertTo(fb, CV_32F, 1 / 255.0);
    cv::cvtColor(fa, la, cv::COLOR_BGR2Lab);
    cv::cvtColor(fb, lb, cv::COLOR_BGR2Lab);
    cv::Mat d = la - lb, sq;
    cv::multiply(d, d, sq);
    std::vector<cv::Mat> ch;
    cv::split(sq, ch);
    // The distance at each pixel is the root of the summed squares: differences of 3, 4 and 0 give
    // 5. Both pictures need the same size.
    cv::Mat dist = ch[0] + ch[1] + ch[2];
    cv::sqrt(dist, dist);
    return cv::mean(dist)[0];
}

void write_grey_patches_yuv10(const std::string& path, const std::vector<int>& codes, int w, int h,
                              int frames) {
    // Planar 4:2:0 with 16 bits a sample: w * h of luma, then two chroma planes of a quarter each,
    // left at 512, the neutral middle of 10 bits. A 4 x 2 picture is 8 + 4 = 12 samples, or 24
    // bytes.
    std::vector<uint16_t> picture(static_cast<size_t>(w) * h * 3 / 2, 512);
    // `codes` needs at least one entry and at most `w`, or the patch width becomes a divisor of
    // zero. Leftover columns go to the last patch: 100 wide with 3 codes gives patches of 33, and
    // column 99 works out as 3, held to 2.
    const size_t patch = static_cast<size_t>(w) / codes.size();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture[static_cast<size_t>(y) * w + x] =
                static_cast<uint16_t>(codes[std::min(x / patch, codes.size() - 1)]);
    std::string bytes(reinterpret_cast<const char*>(picture.data()), picture.size() * 2);
    std::string all;
    for (int k = 0; k < frames; ++k) all += bytes;
    // The file is bare samples with no header, so whoever reads it has to be told the size and
    // format.
    write_file(path, all);
}

void ffmpeg(const std::string& args) {
    // The line goes through a shell, so callers quote their own paths and filters.
    const std::string cmd = ffmpeg_command() + " " + args;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
}

cv::Mat sampled(const cv::Mat& frame, int w, int h) {
    cv::Mat out(h, w, CV_8UC3);
    // Takes the nearest source pixel at or before each place, with no blending: from 4 columns to
    // 2, it picks columns 0 and 2.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.at<cv::Vec3b>(y, x) = frame.at<cv::Vec3b>(y * frame.rows / h, x * frame.cols / w);
    return out;
}

std::vector<cv::Mat> read_all_frames(const std::string& path) {
    // A file that cannot be opened gives an empty list, because the first read fails. Frames are
    // cloned since the capture may reuse its buffer for the next one.
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (cap.read(f)) frames.push_back(f.clone());
    return frames;
}

void mark_mp4_duration_unknown(const std::string& path) {
    // Only version 0 boxes are changed, where the duration is 32 bits and all ones mean unknown.
    // In tkhd it sits 4 bytes further on than in the others, after the track number and a reserved
    // word. Overwriting in place keeps the length, so box sizes and chunk offsets still hold.
    std::string mp4 = read_file(path);
    // Where the duration sits after each box's type.
    for (const auto& [type, field] :
         {std::pair<std::string, size_t>{"mvhd", 16}, {"tkhd", 20}, {"mdhd", 16}})
        for (size_t at = mp4.find(type); at != std::string::npos; at = mp4.find(type, at + 4))
            if (mp4[at + 4] == 0 && at + 8 + field <= mp4.size())
                mp4.replace(at + 4 + field, 4, "\xff\xff\xff\xff");
    write_file(path, mp4);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    // Replaces what the file held. The temporary stream closes at the end of the statement, so the
    // text has left its buffer before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace testkit
