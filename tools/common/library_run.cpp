#include "tools/common/library_run.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "engine/job.h"
#include "platform/child_pool.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "tools/common/child_share.h"
#include "tools/common/library_plan.h"
#include "tools/common/notes.h"
#include "video/media_reasons.h"

namespace tools {
namespace {

// Music or other sound in a video container.
bool no_video_stream(const std::string& source) {
    const platform::Result<void> usable = video::check_source(source);
    return !usable && usable.problem().reason == "no video stream";
}

const char* const kLibraryKeys[] = {
    "ext=", "verbose=", "overwrite=", "shard=", "jobs=", "timeout="};

// How long a run told to stop (timeout=) has to clean up before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);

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

int make_folders_errno(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (const int err = make_folders_errno(path.substr(0, slash)); err != 0) return err;
    }
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
    return errno;
}

// mkdir -p that another machine making the same folder at the same time
// cannot upset.
platform::Result<void> make_folders(const std::string& path) {
    if (const int err = make_folders_errno(path); err != 0) return platform::io_problem(err, path);
    return {};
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
    enum class State { kWaiting, kRunning, kMade, kFailed, kNotVideo } state = State::kWaiting;
    std::string out_text, err_text;  // the child's streams
    std::string failure;             // message and reason for the summary
    std::unique_ptr<Capture> out, err;
    pid_t pid = 0;
    std::chrono::steady_clock::time_point started, stopped;  // stopped: when told to stop
    bool timed_out = false;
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

// What the folder-run keys and the two folders say, checked.
struct Settings {
    std::string ext;  // with its dot
    int shard = 0;
    int shards = 1;
    std::string in, out;
};

Settings read_settings(const MosaData& m, const LibraryJob& job) {
    const LibraryOptions& o = job.options;
    if (const auto grid = check_grid(m)) throw platform::Error(grid->message);
    Settings s;
    s.ext = o.ext.empty() ? job.default_ext : o.ext;
    if (s.ext[0] != '.') s.ext.insert(s.ext.begin(), '.');
    if (s.ext.size() < 2 || s.ext.find('/') != std::string::npos)
        throw platform::Error("Invalid ext=" + o.ext + ": give an extension such as png");
    if (!o.shard.empty() && !parse_shard(o.shard, s.shard, s.shards))
        throw platform::Error("Invalid shard=" + o.shard +
                              ": give I/N with I from 0 to N-1, such as shard=0/4");
    if (o.jobs < 0)
        throw platform::Error("Invalid jobs=" + std::to_string(o.jobs) +
                              ": must be 0 (chosen) or more");
    if (o.timeout < 0)
        throw platform::Error("Invalid timeout=" + std::to_string(o.timeout) +
                              ": must be 0 (no limit) or more seconds");

    s.in = without_trailing_slashes(job.argv[job.argc - 2]);
    s.out = without_trailing_slashes(job.argv[job.argc - 1]);
    struct stat a {
    }, b{};
    if (::stat(s.out.c_str(), &b) == 0) {
        if (!S_ISDIR(b.st_mode))
            throw platform::Error("Output " + s.out + " is not a folder", 1,
                                  "with a folder as input, the output names a folder");
        if (::stat(s.in.c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            throw platform::Error("Output folder " + s.out + " is the input folder", 1,
                                  "give a folder of its own, which may lie inside the input");
    }
    return s;
}

// Word by word, what each single-file run is given: the options that change
// something. The rest was noted once, before the folder run.
std::vector<std::string> single_run_words(const LibraryJob& job) {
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
    return words;
}

// Gives once the notes on values that every file's run would give again, and
// returns their lines, for those runs' streams to leave out.
std::set<std::string> note_once(const char* program, const std::vector<std::string>& words) {
    std::set<std::string> said;
    platform::CaughtStderr caught;
    note_grid_values(program, words);
    for (const std::string& l : lines_of(caught.release())) said.insert(l);
    return said;
}

// What became of the files.
struct Tally {
    int made = 0, current = 0, not_video = 0, failed = 0, elsewhere = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // rel, why
};

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The files this run makes, in list order; those it passes over are counted
// (and noted) in `tally`.
std::vector<Work> plan_work(const std::vector<LibraryFile>& files, const Settings& s,
                            const LibraryJob& job, Tally& tally) {
    const char* program = job.program;
    const LibraryOptions& o = job.options;
    std::vector<Work> work;
    std::map<std::string, std::string> output_owner;  // output -> first source
    for (const LibraryFile& f : files) {
        const bool mine = s.shards == 1 || shard_of(f.rel, s.shards) == s.shard;
        std::string output;
        std::string clash;
        if (f.video) {
            // Claimed in list order on every machine, so all agree.
            output = library_output_name(f.rel, s.ext);
            auto [it, first] = output_owner.emplace(output, f.rel);
            if (!first) clash = it->second;
        }
        if (!mine) {
            ++tally.elsewhere;
            continue;
        }
        if (!f.problem.empty()) {
            note(program, f.rel + ": " + f.problem);
            tally.failures.emplace_back(f.rel, f.problem);
            ++tally.failed;
            continue;
        }
        if (!f.video) {
            if (o.verbose) note(program, f.rel + ": not a video file, passed over");
            ++tally.not_video;
            continue;
        }
        if (!clash.empty()) {
            const std::string why = "its output " + output + " is that of " + clash + " already";
            note(program, f.rel + ": " + why);
            tally.failures.emplace_back(f.rel, why);
            ++tally.failed;
            continue;
        }
        Work w;
        w.rel = f.rel;
        w.source = s.in + "/" + f.rel;
        w.output = s.out + "/" + output;
        w.size = f.size;
        // A link planted in a shared output folder must not lead the output
        // elsewhere (the single-file runs refuse it too, should one appear later).
        const std::vector<std::string> outputs = job.outputs(w.output);
        if (std::any_of(outputs.begin(), outputs.end(), is_symlink)) {
            const std::string why = "the output is a symbolic link";
            note(program, f.rel + ": " + why);
            tally.failures.emplace_back(f.rel, why);
            ++tally.failed;
            continue;
        }
        if (!o.overwrite && outputs_newer(w.source, outputs)) {
            if (o.verbose) note(program, f.rel + ": up to date, " + output + " kept");
            ++tally.current;
            continue;
        }
        work.push_back(std::move(w));
    }
    return work;
}

// A run ended by SIGKILL (the OOM killer, a job's time limit) could not
// remove its temporary files, and every retry would add more. Each file
// belongs to one shard, so only the run that makes it removes its leftovers,
// and never those of an output at work elsewhere.
void remove_leftovers(const char* program, const Work& w, const LibraryJob& job) {
    for (const std::string& output : job.outputs(w.output)) {
        const auto removed = platform::remove_leftover_temporaries(output);
        if (!removed) {
            note(program, w.rel + ": leftover temporary files stay: " + removed.problem().reason);
            continue;
        }
        for (const std::string& name : removed.value())
            note(program, w.rel + ": removed the leftover temporary file " + name);
    }
}

// Each file's own run gets its share of the cores (hand_down_share); running
// a few side by side keeps the cores busy while others open their sources or write.
// Memory bounds how many. A child's decoders are shared by its cells (a
// sheet peaks near 150 MB even at 20x20 cells of 1080p, a wall with its
// encoder near 300 MB); its pictures grow with the canvas, whose missing
// side is not known yet.
int choose_jobs(const MosaData& m, int asked, bool side_by_side) {
    int jobs = asked;
    if (jobs == 0) {
        const int64_t side = std::max({m.width, m.height, 0});
        const long long per_child = (384LL << 20) + side * side * 3 * 8;
        const long long memory = platform::available_memory();
        jobs = side_by_side ? platform::thread_budget() : 1;
        if (memory > 0) jobs = static_cast<int>(std::min<long long>(jobs, memory / per_child));
    }
    return std::clamp(jobs, 1, platform::kMaxSignalledChildren);
}

// The single-file runs, `jobs` at a time, the biggest files first so that no
// long one is left to run alone at the end. Each file's lines come out in
// list order, as soon as all before it are done.
class Runs {
  public:
    Runs(std::vector<Work>& work, const LibraryJob& job, std::vector<std::string> words,
         std::set<std::string> said, std::chrono::steady_clock::time_point start)
        : work_(work),
          job_(job),
          words_(std::move(words)),
          said_(std::move(said)),
          start_(start),
          order_(work.size()) {
        for (const Work& w : work_) total_bytes_ += w.size;
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return work_[a].size > work_[b].size; });
    }

    void run(int jobs) {
        while (next_ < work_.size() || !running_.empty()) {
            while (next_ < work_.size() && running_.size() < static_cast<size_t>(jobs))
                start(work_[order_[next_++]]);
            flush();
            show_progress(false);
            const platform::ChildPool::Ended ended = pool_.wait_one(250);
            if (ended.pid != 0) finish(ended);
            stop_overdue();
        }
        flush();
        progress_.clear();
    }

  private:
    void fail(Work& w, std::string failure) {
        w.state = Work::State::kFailed;
        w.failure = std::move(failure);
        ++done_;
    }

    void start(Work& w) {
        const std::string folder = w.output.substr(0, w.output.find_last_of('/'));
        if (const auto made = make_folders(folder); !made)
            return fail(w, "Can't make output folder: " + made.problem().reason);
        remove_leftovers(job_.program, w, job_);
        std::vector<std::string> args = {job_.argv[0]};
        args.insert(args.end(), words_.begin(), words_.end());
        args.push_back(w.source);
        args.push_back(w.output);
        w.out = std::make_unique<Capture>();
        w.err = std::make_unique<Capture>();
        const platform::Result<pid_t> pid = pool_.start(kSelf, args, w.out->fd(), w.err->fd());
        if (!pid) return fail(w, std::string("Can't start ") + kSelf + ": " + pid.problem().reason);
        w.pid = pid.value();
        w.started = std::chrono::steady_clock::now();
        w.state = Work::State::kRunning;
        running_.push_back(&w - work_.data());
    }

    void finish(const platform::ChildPool::Ended& ended) {
        const auto it = std::find_if(running_.begin(), running_.end(),
                                     [&](size_t i) { return work_[i].pid == ended.pid; });
        if (it == running_.end()) return;
        Work& w = work_[*it];
        running_.erase(it);
        w.out_text = w.out->text();
        w.err_text = w.err->text();
        w.out.reset();
        w.err.reset();
        const bool exited = ended.outcome.kind == platform::ChildOutcome::Kind::kExited;
        const bool ok = exited && ended.outcome.value == 0 && !w.timed_out;
        w.state = ok ? Work::State::kMade : Work::State::kFailed;
        if (w.timed_out) {
            w.failure = "timed out after " + std::to_string(job_.options.timeout) + " s";
        } else if (!ok && exited && no_video_stream(w.source)) {
            // Music or other sound in a video container: not a video, not a failure.
            w.state = Work::State::kNotVideo;
        } else if (!ok) {
            w.failure = failure_of(w, ended.outcome, job_.program);
        }
        ++done_;
        done_bytes_ += w.size;
        show_progress(true);
    }

    // Tells each run past its time to stop, and kills one that does not
    // within the grace time.
    void stop_overdue() {
        if (job_.options.timeout <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i : running_) {
            Work& w = work_[i];
            if (!w.timed_out && now - w.started >= std::chrono::seconds(job_.options.timeout)) {
                w.timed_out = true;
                w.stopped = now;
                ::kill(w.pid, SIGTERM);
            } else if (w.timed_out && now - w.stopped >= kStopGrace) {
                ::kill(w.pid, SIGKILL);
            }
        }
    }

    void flush() {
        while (flushed_ < work_.size() && (work_[flushed_].state == Work::State::kMade ||
                                           work_[flushed_].state == Work::State::kFailed ||
                                           work_[flushed_].state == Work::State::kNotVideo)) {
            Work& w = work_[flushed_++];
            progress_.clear();
            if (w.state == Work::State::kNotVideo) {
                if (job_.options.verbose)
                    note(job_.program, w.rel + ": no video stream, passed over");
                continue;
            }
            for (const std::string& l : lines_of(w.out_text))
                std::printf("%s: %s\n", w.rel.c_str(), l.c_str());
            std::fflush(stdout);
            for (const std::string& l : lines_of(w.err_text))
                if (!said_.count(l)) std::fprintf(stderr, "%s\n", l.c_str());
            if (w.state == Work::State::kFailed && w.err_text.empty())
                note(job_.program, w.rel + ": " + w.failure);
            std::fflush(stderr);
        }
    }

    void show_progress(bool force) {
        progress_.update(
            [&] {
                std::string text = "file " + std::to_string(done_) + " of " +
                                   std::to_string(work_.size()) + " done";
                if (!running_.empty()) text += ", at " + work_[running_.back()].rel;
                const std::chrono::duration<double> spent =
                    std::chrono::steady_clock::now() - start_;
                if (done_bytes_ > 0 && spent.count() > 0)
                    text +=
                        ", " +
                        seconds_text(spent.count() * (total_bytes_ - done_bytes_) / done_bytes_) +
                        " left";
                return text;
            },
            force);
    }

    static constexpr const char* kSelf = "/proc/self/exe";

    std::vector<Work>& work_;
    const LibraryJob& job_;
    const std::vector<std::string> words_;
    const std::set<std::string> said_;
    const std::chrono::steady_clock::time_point start_;
    std::vector<size_t> order_;
    platform::ChildPool pool_;
    platform::Progress progress_;
    int64_t total_bytes_ = 0, done_bytes_ = 0;
    size_t next_ = 0, flushed_ = 0;
    int done_ = 0;
    std::deque<size_t> running_;
};

// The closing lines: what became of the files, and why each failure failed.
int summarise(const char* program, const std::vector<Work>& work, Tally& tally, int shards,
              std::chrono::steady_clock::time_point start) {
    for (const Work& w : work) {
        if (w.state == Work::State::kMade) ++tally.made;
        if (w.state == Work::State::kNotVideo) ++tally.not_video;
        if (w.state == Work::State::kFailed) {
            ++tally.failed;
            tally.failures.emplace_back(w.rel, w.failure);
        }
    }
    std::sort(tally.failures.begin(), tally.failures.end());
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    char summary[256];
    std::snprintf(summary, sizeof summary, "%d made, %d up to date, %d not video, %d failed",
                  tally.made, tally.current, tally.not_video, tally.failed);
    std::string line = summary;
    if (shards > 1) line += ", " + std::to_string(tally.elsewhere) + " in other shards";
    char time[64];
    std::snprintf(time, sizeof time, " in %.1f s", spent.count());
    note(program, line + time);
    for (const auto& [rel, why] : tally.failures) note(program, "failed: " + rel + ": " + why);
    return tally.failed == 0 ? 0 : 1;
}

}  // namespace

std::vector<OptionKey> library_keys(LibraryOptions& o) {
    return {{"ext=", [&o](const char* v) { o.ext = v; }},
            {"verbose=", [&o](const char* v) { o.verbose = parse_int(v) != 0; }},
            {"overwrite=", [&o](const char* v) { o.overwrite = parse_int(v) != 0; }},
            {"shard=", [&o](const char* v) { o.shard = v; }},
            {"jobs=", [&o](const char* v) { o.jobs = parse_int(v); }},
            {"timeout=", [&o](const char* v) { o.timeout = parse_int(v); }}};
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
    const Settings settings = read_settings(m, job);
    platform::refuse_linked_outputs();
    // The output folder, when it lies inside the input, holds no source.
    const std::vector<LibraryFile> files = list_library(settings.in, settings.out);
    if (std::none_of(files.begin(), files.end(), [](const LibraryFile& f) { return f.video; }))
        throw platform::Error("No video file in " + settings.in);

    std::vector<std::string> words = single_run_words(job);
    std::set<std::string> said = note_once(job.program, words);
    Tally tally;
    std::vector<Work> work = plan_work(files, settings, job, tally);
    if (!work.empty()) {
        if (const auto made = make_folders(settings.out); !made)
            throw platform::Error("Can't make output folder: " + settings.out, 1,
                                  made.problem().reason);
    }
    const int jobs = choose_jobs(m, job.options.jobs, side_by_side);
    hand_down_share(jobs, work.size());
    Runs(work, job, std::move(words), std::move(said), start).run(jobs);
    return summarise(job.program, work, tally, settings.shards, start);
}

}  // namespace tools
