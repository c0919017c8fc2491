#include "tools/common/library_run.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "engine/job.h"
#include "platform/child_pool.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/terminal.h"
#include "tools/common/library_plan.h"
#include "tools/common/notes.h"

namespace tools {
namespace {

const char* const kLibraryKeys[] = {"ext=", "verbose=", "overwrite=", "shard=", "jobs="};

bool starts_with(const std::string& word, const std::string& key) {
    return word.compare(0, key.size(), key) == 0;
}

bool is_library_key(const std::string& word) {
    for (const char* k : kLibraryKeys)
        if (starts_with(word, k)) return true;
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A file in memory for one child's stream: read back whole when it ends.
class Capture {
  public:
    Capture() : fd_(memfd_create("child-stream", MFD_CLOEXEC)) {}
    ~Capture() {
        if (fd_ >= 0) close(fd_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    int fd() const { return fd_; }
    std::string text() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd_, buf, sizeof buf, at)) > 0 && text.size() < (1 << 20)) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return text;
    }

  private:
    int fd_;
};

// mkdir -p that another machine making the same folder at the same time
// cannot upset. 0 or the errno.
int make_folders(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (const int err = make_folders(path.substr(0, slash)); err != 0) return err;
    }
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
    return errno;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string seconds_text(double s) {
    char text[64];
    if (s < 60)
        std::snprintf(text, sizeof text, "%.0f s", s);
    else
        std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(s) / 60,
                      static_cast<int>(s) % 60);
    return text;
}

// One file's turn: what it is, how it went.
struct Work {
    std::string rel, source, output;
    int64_t size = 0;
    enum class State { kWaiting, kRunning, kMade, kFailed } state = State::kWaiting;
    std::string out_text, err_text;  // the child's streams
    std::string failure;             // message and reason for the summary
    std::unique_ptr<Capture> out, err;
    pid_t pid = 0;
};

std::string failure_of(const Work& w, const platform::ChildOutcome& outcome, const char* program) {
    if (outcome.kind == platform::ChildOutcome::Kind::kSignalled)
        return std::string("ended by signal ") + std::to_string(outcome.value) + " (" +
               strsignal(outcome.value) + ")";
    // The single-file run's message line, and its reason without the program name.
    std::string message, reason;
    for (const std::string& l : lines_of(w.out_text))
        if (!l.empty()) message = l;
    const std::string prefix = std::string(program) + ": ";
    for (const std::string& l : lines_of(w.err_text)) {
        if (l.empty()) continue;
        reason = starts_with(l, prefix) ? l.substr(prefix.size()) : l;
    }
    std::string text = message;
    if (!reason.empty()) text += text.empty() ? reason : " (" + reason + ")";
    if (text.empty()) text = "ended with exit code " + std::to_string(outcome.value);
    return text;
}

}  // namespace

std::vector<OptionKey> library_keys(LibraryOptions& o) {
    return {{"ext=", [&o](const char* v) { o.ext = v; }},
            {"verbose=", [&o](const char* v) { o.verbose = parse_int(v) != 0; }},
            {"overwrite=", [&o](const char* v) { o.overwrite = parse_int(v) != 0; }},
            {"shard=", [&o](const char* v) { o.shard = v; }},
            {"jobs=", [&o](const char* v) { o.jobs = parse_int(v); }}};
}

bool is_library_input(const std::string& input) {
    struct stat st {};
    return ::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void note_library_keys(const char* program, int argc, const char* const* argv) {
    std::set<std::string> said;
    for (int i = 1; i < argc - 2; ++i) {
        const std::string word = argv[i];
        for (const char* k : kLibraryKeys)
            if (starts_with(word, k) && said.insert(k).second)
                note(program, std::string(k) + " has no effect unless the input is a folder");
    }
}

int run_library(const MosaData& m, const LibraryJob& job, bool side_by_side) {
    const auto start = std::chrono::steady_clock::now();
    const char* program = job.program;
    const LibraryOptions& o = job.options;
    if (const auto grid = check_grid(m)) throw platform::Error(grid->message);

    std::string ext = o.ext.empty() ? job.default_ext : o.ext;
    if (ext[0] != '.') ext.insert(ext.begin(), '.');
    if (ext.size() < 2 || ext.find('/') != std::string::npos)
        throw platform::Error("Invalid ext=" + o.ext + ": give an extension such as png");
    int shard = 0, shards = 1;
    if (!o.shard.empty() && !parse_shard(o.shard, shard, shards))
        throw platform::Error("Invalid shard=" + o.shard +
                              ": give I/N with I from 0 to N-1, such as shard=0/4");
    if (o.jobs < 0)
        throw platform::Error("Invalid jobs=" + std::to_string(o.jobs) +
                              ": must be 0 (chosen) or more");

    const std::string in = without_trailing_slashes(job.argv[job.argc - 2]);
    const std::string out = without_trailing_slashes(job.argv[job.argc - 1]);
    {
        struct stat a {
        }, b{};
        if (::stat(out.c_str(), &b) == 0) {
            if (!S_ISDIR(b.st_mode))
                throw platform::Error("Output " + out + " is not a folder", 1,
                                      "with a folder as input, the output names a folder");
            if (::stat(in.c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
                throw platform::Error("Output folder " + out + " is the input folder", 1,
                                      "give a folder of its own, which may lie inside the input");
        }
    }

    // The output folder, when it lies inside the input, holds no source.
    const std::vector<LibraryFile> files = list_library(in, out);
    if (std::none_of(files.begin(), files.end(), [](const LibraryFile& f) { return f.video; }))
        throw platform::Error("No video file in " + in);

    // Word by word, what each single-file run is given: the options that
    // change something. The rest was noted once, here.
    std::vector<std::string> words;
    for (int i = 1; i < job.argc - 2; ++i) {
        const std::string w = job.argv[i];
        if (is_library_key(w)) continue;
        const bool known = std::any_of(job.keys->begin(), job.keys->end(),
                                       [&](const OptionKey& k) { return starts_with(w, k.key); });
        const bool idle = std::any_of(job.idle_keys.begin(), job.idle_keys.end(),
                                      [&](const std::string& k) { return starts_with(w, k); });
        if (known && !idle) words.push_back(w);
    }
    // Notes on values that every file's run would give again.
    std::set<std::string> said;
    {
        platform::CaughtStderr caught;
        note_grid_values(program, words);
        for (const std::string& l : lines_of(caught.release())) said.insert(l);
    }

    int made = 0, current = 0, not_video = 0, failed = 0, elsewhere = 0;
    std::vector<Work> work;
    std::vector<std::pair<std::string, std::string>> failures;  // rel, why
    std::map<std::string, std::string> output_owner;            // output -> first source
    for (const LibraryFile& f : files) {
        const bool mine = shards == 1 || shard_of(f.rel, shards) == shard;
        std::string output;
        std::string clash;
        if (f.video) {
            // Claimed in list order on every machine, so all agree.
            output = library_output_name(f.rel, ext);
            auto [it, first] = output_owner.emplace(output, f.rel);
            if (!first) clash = it->second;
        }
        if (!mine) {
            ++elsewhere;
            continue;
        }
        if (!f.problem.empty()) {
            note(program, f.rel + ": " + f.problem);
            failures.emplace_back(f.rel, f.problem);
            ++failed;
            continue;
        }
        if (!f.video) {
            if (o.verbose) note(program, f.rel + ": not a video file, passed over");
            ++not_video;
            continue;
        }
        if (!clash.empty()) {
            const std::string why = "its output " + output + " is that of " + clash + " already";
            note(program, f.rel + ": " + why);
            failures.emplace_back(f.rel, why);
            ++failed;
            continue;
        }
        Work w;
        w.rel = f.rel;
        w.source = in + "/" + f.rel;
        w.output = out + "/" + output;
        w.size = f.size;
        if (!o.overwrite && outputs_newer(w.source, job.outputs(w.output))) {
            if (o.verbose) note(program, f.rel + ": up to date, " + output + " kept");
            ++current;
            continue;
        }
        work.push_back(std::move(w));
    }

    if (!work.empty()) {
        if (const int err = make_folders(out); err != 0)
            throw platform::Error("Can't make output folder: " + out, 1,
                                  platform::describe_errno(err, out));
    }

    // Each file's own run has all cores for its cells; running a few side by
    // side keeps the cores busy while others open their sources or write.
    // Memory bounds how many. A child's decoders are shared by its cells (a
    // sheet peaks near 150 MB even at 20x20 cells of 1080p, a wall with its
    // encoder near 300 MB); its pictures grow with the canvas, whose missing
    // side is not known yet.
    int jobs = o.jobs;
    if (jobs == 0) {
        const int64_t side = std::max({m.width, m.height, 0});
        const long long per_child = (384LL << 20) + side * side * 3 * 8;
        const long long memory = platform::available_memory();
        jobs = side_by_side ? platform::usable_cores() : 1;
        if (memory > 0) jobs = static_cast<int>(std::min<long long>(jobs, memory / per_child));
    }
    jobs = std::clamp(jobs, 1, platform::kMaxSignalledChildren);

    int64_t total_bytes = 0, done_bytes = 0;
    for (const Work& w : work) total_bytes += w.size;
    platform::ChildPool pool;
    platform::Progress progress;
    // The biggest files first, so that no long one is left to run alone at
    // the end; their lines still come out in list order.
    std::vector<size_t> order(work.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return work[a].size > work[b].size; });
    size_t next = 0, flushed = 0;
    int done = 0;
    std::deque<size_t> running;

    auto show_progress = [&](bool force) {
        progress.update(
            [&] {
                std::string text =
                    "file " + std::to_string(done) + " of " + std::to_string(work.size()) + " done";
                if (!running.empty()) text += ", at " + work[running.back()].rel;
                const std::chrono::duration<double> spent =
                    std::chrono::steady_clock::now() - start;
                if (done_bytes > 0 && spent.count() > 0)
                    text += ", " +
                            seconds_text(spent.count() * (total_bytes - done_bytes) / done_bytes) +
                            " left";
                return text;
            },
            force);
    };

    // Each file's lines, in list order, as soon as all before it are done.
    auto flush = [&] {
        while (flushed < work.size() && (work[flushed].state == Work::State::kMade ||
                                         work[flushed].state == Work::State::kFailed)) {
            Work& w = work[flushed++];
            progress.clear();
            for (const std::string& l : lines_of(w.out_text))
                std::printf("%s: %s\n", w.rel.c_str(), l.c_str());
            std::fflush(stdout);
            for (const std::string& l : lines_of(w.err_text))
                if (!said.count(l)) std::fprintf(stderr, "%s\n", l.c_str());
            if (w.state == Work::State::kFailed && w.err_text.empty())
                note(program, w.rel + ": " + w.failure);
            std::fflush(stderr);
        }
    };

    const std::string self = "/proc/self/exe";
    while (next < work.size() || !running.empty()) {
        while (next < work.size() && running.size() < static_cast<size_t>(jobs)) {
            Work& w = work[order[next++]];
            const size_t slash = w.output.find_last_of('/');
            if (const int err = make_folders(w.output.substr(0, slash)); err != 0) {
                w.state = Work::State::kFailed;
                w.failure = "Can't make output folder: " +
                            platform::describe_errno(err, w.output.substr(0, slash));
                ++done;
                continue;
            }
            std::vector<std::string> args = {job.argv[0]};
            args.insert(args.end(), words.begin(), words.end());
            args.push_back(w.source);
            args.push_back(w.output);
            w.out = std::make_unique<Capture>();
            w.err = std::make_unique<Capture>();
            const pid_t pid = pool.start(self, args, w.out->fd(), w.err->fd());
            if (pid < 0) {
                w.state = Work::State::kFailed;
                w.failure = std::string("Can't start ") + self + ": " + std::strerror(-pid);
                ++done;
                continue;
            }
            w.pid = pid;
            w.state = Work::State::kRunning;
            running.push_back(&w - work.data());
        }
        flush();
        show_progress(false);
        const platform::ChildPool::Ended ended = pool.wait_one(250);
        if (ended.pid == 0) continue;
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&](size_t i) { return work[i].pid == ended.pid; });
        if (it == running.end()) continue;
        Work& w = work[*it];
        running.erase(it);
        w.out_text = w.out->text();
        w.err_text = w.err->text();
        w.out.reset();
        w.err.reset();
        const bool ok =
            ended.outcome.kind == platform::ChildOutcome::Kind::kExited && ended.outcome.value == 0;
        w.state = ok ? Work::State::kMade : Work::State::kFailed;
        if (!ok) w.failure = failure_of(w, ended.outcome, program);
        ++done;
        done_bytes += w.size;
        show_progress(true);
    }
    flush();
    progress.clear();

    for (const Work& w : work) {
        if (w.state == Work::State::kMade) ++made;
        if (w.state == Work::State::kFailed) {
            ++failed;
            failures.emplace_back(w.rel, w.failure);
        }
    }
    std::sort(failures.begin(), failures.end());
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    char summary[256];
    std::snprintf(summary, sizeof summary, "%d made, %d up to date, %d not video, %d failed", made,
                  current, not_video, failed);
    std::string line = summary;
    if (shards > 1) line += ", " + std::to_string(elsewhere) + " in other shards";
    char time[64];
    std::snprintf(time, sizeof time, " in %.1f s", spent.count());
    note(program, line + time);
    for (const auto& [rel, why] : failures) note(program, "failed: " + rel + ": " + why);
    return failed == 0 ? 0 : 1;
}

}  // namespace tools
