/*
 * Does the work behind a folder run: checks its settings, decides the fate of each file, and runs
 * the tool again as a child for each file to be made. read_settings comes first, as its Settings
 * steer list_sources and plan_file; a Work that plan_file fills then goes through ChildRuns by
 * start, wait and print. A child's output is held in two Capture objects until wait turns it into
 * text, from which failure_of draws the reason of a failure. The caller has to call stop_overdue
 * regularly, since wait does not enforce the timeout.
 */
#include "tools/common/library_work.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "engine/job.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "tools/common/notes.h"
#include "video/media_reasons.h"

namespace tools {
namespace {

// Music or other sound in a video container.
bool no_video_stream(const std::string& source) {
    // The reason is compared as text, so it must match the wording of check_source exactly. A
    // source unusable for another reason returns false and stays a failure.
    const platform::Result<void> usable = video::check_source(source);
    return !usable && usable.problem().reason == "no video stream";
}

// How long a run told to stop (timeout=) has to clean up before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);

bool is_library_key(const std::string& word) {
    for (const char* k : library_key_names())
        if (starts_with(word, k)) return true;
    return false;
}

// Makes the missing parents first, then the folder itself, and returns 0 or an errno value. For
// "out/x/y" where only "out" exists, the recursion stops at "out", then makes "out/x" and
// "out/x/y".
int make_folders_errno(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (const int err = make_folders_errno(path.substr(0, slash)); err != 0) return err;
    }
    // EEXIST is accepted because a run beside this one may make the same folder between the stat
    // and the mkdir.
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
    return errno;
}

// Paths are later joined with "/", so "in//" becomes "in"; a lone "/" is kept, as it names the
// root.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string failure_of(const Work& w, const platform::ChildOutcome& outcome, const char* program) {
    if (outcome.kind == platform::ChildOutcome::Kind::kSignalled)
        return std::string("ended by signal ") + std::to_string(outcome.value) + " (" +
               strsignal(outcome.value) + ")";
    // The single-file run's message line, and its reason without the program name.
    std::string message, reason;
    // The last line that is not empty wins, here and for stderr below, so earlier notes do not
    // hide the final message.
    for (const std::string& l : lines_of(w.out_text))
        if (!l.empty()) message = l;
    const std::string prefix = std::string(program) + ": ";
    for (const std::string& l : lines_of(w.err_text)) {
        if (l.empty()) continue;
        reason = starts_with(l, prefix) ? l.substr(prefix.size()) : l;
    }
    // With "Can't open" on stdout and "prog: bad header" on stderr, program "prog", the text is
    // "Can't open (bad header)". If one is missing the other stands alone, and if both are, the
    // exit code is given.
    std::string text = message;
    if (!reason.empty()) text += text.empty() ? reason : " (" + reason + ")";
    if (text.empty()) text = "ended with exit code " + std::to_string(outcome.value);
    return text;
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link is found too; a path that does not exist
    // is not a link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A run ended by SIGKILL (the OOM killer, a job's time limit) could not
// remove its temporary files, and every retry would add more. Each file
// belongs to one shard, so only the run that makes it removes its leftovers,
// and never those of an output at work elsewhere.
void remove_leftovers(const char* program, const Work& w, const LibraryJob& job) {
    for (const std::string& output : job.outputs(w.output)) {
        const auto removed = platform::remove_leftover_temporaries(output);
        // An output in a folder of its own that is not made yet has none.
        if (!removed && removed.problem().err == ENOENT) continue;
        if (!removed) {
            note(program, w.rel + ": leftover temporary files stay: " + removed.problem().reason);
            continue;
        }
        for (const std::string& name : removed.value())
            note(program, w.rel + ": removed the leftover temporary file " + name);
    }
}

// Names the running executable itself, so the child is the same program whatever the working
// folder or PATH.
constexpr const char* kSelf = "/proc/self/exe";

}  // namespace

// Must list the same keys as library_keys. One missing here would be handed on to the single-file
// runs by single_run_words, and note_library_keys would not mention it.
const std::vector<const char*>& library_key_names() {
    static const std::vector<const char*> kKeys = {
        "ext=",     "verbose=", "overwrite=", "shard=",  "jobs=",
        "timeout=", "watch=",   "settle=",    "rescan=", "remove_deleted="};
    return kKeys;
}

bool starts_with(const std::string& word, const std::string& key) {
    // compare stops at the end of a shorter word and then reports a difference, so no length check
    // is needed.
    return word.compare(0, key.size(), key) == 0;
}

// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines.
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

platform::Result<void> make_folders(const std::string& path) {
    if (const int err = make_folders_errno(path); err != 0) return platform::io_problem(err, path);
    return {};
}

Settings read_settings(const MosaData& m, const LibraryJob& job) {
    const LibraryOptions& o = job.options;
    if (const auto grid = check_grid(m)) throw platform::Error(grid->message);
    Settings s;
    s.ext = o.ext.empty() ? job.default_ext : o.ext;
    // Both "png" and ".png" end up as ".png". A lone "." has length 1 and is refused below, as is
    // a "/", which would put the output into another folder.
    if (s.ext[0] != '.') s.ext.insert(s.ext.begin(), '.');
    if (s.ext.size() < 2 || s.ext.find('/') != std::string::npos)
        throw platform::Error("Invalid ext=" + o.ext + ": give an extension such as png");
    // Without shard= the defaults of Settings stay in place.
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
    // Compares the folders by device and inode, so "videos" and "./videos" count as the same. It
    // is false when either can't be looked at, as with an output folder that is not made yet.
    const bool same = ::stat(s.out.c_str(), &b) == 0 && ::stat(s.in.c_str(), &a) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    // Here the rule is turned round: the output must be the input folder, whereas the checks
    // further down refuse just that.
    if (job.beside_sources) {
        if (!same)
            throw platform::Error(
                "Output folder " + s.out + " is not the input folder", 1,
                "these outputs go beside the videos: give the input folder twice");
        return s;
    }
    if (::stat(s.out.c_str(), &b) == 0) {
        if (!S_ISDIR(b.st_mode))
            throw platform::Error("Output " + s.out + " is not a folder", 1,
                                  "with a folder as input, the output names a folder");
        if (same)
            throw platform::Error("Output folder " + s.out + " is the input folder", 1,
                                  "give a folder of its own, which may lie inside the input");
    }
    return s;
}

std::vector<LibraryFile> list_sources(const Settings& s, const LibraryJob& job,
                                      const std::string& below) {
    const std::string root = below.empty() ? s.in : s.in + "/" + below;
    std::vector<LibraryFile> files =
        list_library(root, job.beside_sources ? std::string() : s.out, job.output_folder);
    // Paths listed from a sub-folder get it back in front, so that each file has the same `rel`,
    // and with it the same shard and output, as in a listing of the whole input. The shared prefix
    // does not disturb the sorted order.
    if (!below.empty())
        for (LibraryFile& f : files) f.rel = below + "/" + f.rel;
    return files;
}

// Picks the words each child gets: keys the tool knows, without those of the folder run and those
// it does not use. The input and output, the last two words, are left out, as start adds each
// file's own.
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

// Gives the notes on the grid values with stderr caught, to learn their lines. The children get
// the same words and would repeat these notes for every file, so print drops the lines found in
// this set.
std::set<std::string> note_once(const char* program, const std::vector<std::string>& words) {
    std::set<std::string> said;
    platform::CaughtStderr caught;
    note_grid_values(program, words);
    for (const std::string& l : lines_of(caught.release())) said.insert(l);
    return said;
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
        // The larger of the given sides is squared to stand in for the unknown one. As 64-bit
        // values the products below do not overflow for large canvases.
        const int64_t side = std::max({m.width, m.height, 0});
        // For a width of 4000 and no height this is 402653184 + 4000 * 4000 * 24 = 786653184
        // bytes, so 8 GiB of available memory allows 10 children.
        const long long per_child = (384LL << 20) + side * side * 3 * 8;
        const long long memory = platform::available_memory();
        jobs = side_by_side ? platform::thread_budget() : 1;
        // Memory can only lower the number, and a value of 0 or less sets no bound. A number the
        // user asked for does not come through here.
        if (memory > 0) jobs = static_cast<int>(std::min<long long>(jobs, memory / per_child));
    }
    // Memory too small for even one child gives 0, which is raised to 1 so that the run can go on.
    // The upper bound also holds for a number asked for.
    return std::clamp(jobs, 1, platform::kMaxSignalledChildren);
}

// A file in memory, unlike a pipe, does not fill up and block the child while nobody reads, so it
// can be read once the child has ended.
Capture::Capture() : fd_(memfd_create("child-stream", MFD_CLOEXEC)) {}

Capture::~Capture() {
    if (fd_ >= 0) close(fd_);
}

std::string Capture::text() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // pread takes its own offset and leaves the descriptor's position alone, which matters because
    // a child writing through an inherited descriptor shares that position. Reading stops once 1
    // MiB is held, which bounds the memory one talkative child can take.
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0 && text.size() < (1 << 20)) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

Verdict plan_file(const LibraryFile& f, const std::string& clash, const Settings& s,
                  const LibraryJob& job, Tally& tally, Work& w, bool remake) {
    const char* program = job.program;
    const LibraryOptions& o = job.options;
    // Comes first, so that a file's problem, clash or skip is reported and counted only by the
    // shard that owns it.
    if (s.shards != 1 && shard_of(f.rel, s.shards) != s.shard) {
        ++tally.elsewhere;
        return Verdict::kPassedOver;
    }
    // A failure found in planning is noted at once and goes straight into the tally, since the
    // file never becomes a Work and summarise will not see it.
    auto failed = [&](const std::string& why) {
        note(program, f.rel + ": " + why);
        tally.failures.emplace_back(f.rel, why);
        ++tally.failed;
        return Verdict::kPassedOver;
    };
    // Has to stand before the video check: entries with a problem have video = false and would
    // otherwise be counted as not video.
    if (!f.problem.empty()) return failed(f.problem);
    if (!f.video) {
        if (o.verbose) note(program, f.rel + ": not a video file, passed over");
        ++tally.not_video;
        return Verdict::kPassedOver;
    }
    const std::string output = library_output_name(f.rel, s.ext);
    if (!clash.empty()) return failed("its output " + output + " is that of " + clash + " already");
    w.rel = f.rel;
    w.source = s.in + "/" + f.rel;
    w.output = s.out + "/" + output;
    w.size = f.size;
    // A link planted in a shared output folder must not lead the output
    // elsewhere (the single-file runs refuse it too, should one appear later).
    const std::vector<std::string> outputs = job.outputs(w.output);
    // One linked output is enough to refuse the file, and this holds under overwrite=1 too.
    if (std::any_of(outputs.begin(), outputs.end(), is_symlink))
        return failed("the output is a symbolic link");
    // Asked before the time check, so an output that must not be touched is kept even when it is
    // out of date or overwrite=1 is given.
    if (job.left_alone) {
        if (const std::string why = job.left_alone(w.output); !why.empty()) {
            note(program, f.rel + ": " + why);
            ++tally.left_alone;
            return Verdict::kPassedOver;
        }
    }
    // Either overwrite=1 or `remake` skips the comparison of times. Otherwise one output that is
    // missing or older than the source has the file made again.
    if (!o.overwrite && !remake && outputs_newer(w.source, outputs)) {
        if (o.verbose) note(program, f.rel + ": up to date, " + output + " kept");
        ++tally.current;
        return Verdict::kPassedOver;
    }
    return Verdict::kMake;
}

ChildRuns::ChildRuns(const LibraryJob& job, std::vector<std::string> words,
                     std::set<std::string> said)
    : job_(job), words_(std::move(words)), said_(std::move(said)) {}

// Leaves `w` either running or failed. running_ holds its address from here on, so the Work must
// stay where it is until wait hands it back.
void ChildRuns::start(Work& w) {
    auto fail = [&](std::string failure) {
        w.state = Work::State::kFailed;
        w.failure = std::move(failure);
    };
    const std::string folder = w.output.substr(0, w.output.find_last_of('/'));
    if (const auto made = make_folders(folder); !made)
        return fail("Can't make output folder: " + made.problem().reason);
    // Must come before the child starts, or it could take the new run's own temporary files for
    // leftovers.
    remove_leftovers(job_.program, w, job_);
    std::vector<std::string> args = {job_.argv[0]};
    args.insert(args.end(), words_.begin(), words_.end());
    // Source and output go last, where the tool looks for them.
    args.push_back(w.source);
    args.push_back(w.output);
    w.out = std::make_unique<Capture>();
    w.err = std::make_unique<Capture>();
    w.timed_out = false;
    const platform::Result<pid_t> pid = pool_.start(kSelf, args, w.out->fd(), w.err->fd());
    if (!pid) return fail(std::string("Can't start ") + kSelf + ": " + pid.problem().reason);
    w.pid = pid.value();
    w.started = std::chrono::steady_clock::now();
    w.state = Work::State::kRunning;
    running_.push_back(&w);
}

// Returns the Work whose child ended, with its texts and final state set, or null when no child in
// running_ has ended.
Work* ChildRuns::wait(int timeout_ms, int also_fd) {
    const platform::ChildPool::Ended ended = pool_.wait_one(timeout_ms, also_fd);
    if (ended.pid == 0) return nullptr;
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const Work* w) { return w->pid == ended.pid; });
    if (it == running_.end()) return nullptr;
    // Refers to the Work itself, not to the slot in running_, so it stays valid after the erase.
    Work& w = **it;
    running_.erase(it);
    // Read before the captures are reset, since their memory goes once the descriptors are closed.
    w.out_text = w.out->text();
    w.err_text = w.err->text();
    w.out.reset();
    w.err.reset();
    const bool exited = ended.outcome.kind == platform::ChildOutcome::Kind::kExited;
    // A child told to stop may still clean up and exit with 0; timed_out makes that a failure all
    // the same.
    const bool ok = exited && ended.outcome.value == 0 && !w.timed_out;
    w.state = ok ? Work::State::kMade : Work::State::kFailed;
    if (w.timed_out) {
        // The source is examined for a missing video stream only after a plain exit with an error;
        // a timeout or a signal is a failure whatever the source holds.
        w.failure = "timed out after " + std::to_string(job_.options.timeout) + " s";
    } else if (!ok && exited && no_video_stream(w.source)) {
        // Music or other sound in a video container: not a video, not a failure.
        w.state = Work::State::kNotVideo;
    } else if (!ok) {
        w.failure = failure_of(w, ended.outcome, job_.program);
    }
    return &w;
}

// Stops in two steps, first by asking and then by force. With timeout=60 a child gets SIGTERM at
// the first call after 60 s, and SIGKILL at the first call at least 5 s after that. The Work stays
// in running_ until wait sees the child end.
void ChildRuns::stop_overdue() {
    if (job_.options.timeout <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (Work* w : running_) {
        if (!w->timed_out && now - w->started >= std::chrono::seconds(job_.options.timeout)) {
            w->timed_out = true;
            w->stopped = now;
            ::kill(w->pid, SIGTERM);
        } else if (w->timed_out && now - w->stopped >= kStopGrace) {
            ::kill(w->pid, SIGKILL);
        }
    }
}

void ChildRuns::print(const Work& w) const {
    if (w.state == Work::State::kNotVideo) {
        if (job_.options.verbose) note(job_.program, w.rel + ": no video stream, passed over");
        return;
    }
    for (const std::string& l : lines_of(w.out_text))
        std::printf("%s: %s\n", w.rel.c_str(), l.c_str());
    // stdout is buffered and stderr usually is not, so without this flush a file's stderr lines
    // could appear ahead of its stdout lines.
    std::fflush(stdout);
    for (const std::string& l : lines_of(w.err_text))
        if (!said_.count(l)) std::fprintf(stderr, "%s\n", l.c_str());
    // Covers runs that left nothing on stderr, such as one that could not start or was killed.
    // Otherwise the child's own lines have told the reason, and summarise names it again at the
    // end.
    if (w.state == Work::State::kFailed && w.err_text.empty())
        note(job_.program, w.rel + ": " + w.failure);
    std::fflush(stderr);
}

std::string tally_text(const Tally& tally, int shards) {
    char summary[256];
    // Four int values and the fixed words fit well within 256 bytes.
    std::snprintf(summary, sizeof summary, "%d made, %d up to date, %d not video, %d failed",
                  tally.made, tally.current, tally.not_video, tally.failed);
    std::string line = summary;
    // The last two counts appear only when they mean something: with 4 shards the line may read "3
    // made, 2 up to date, 1 not video, 0 failed, 9 in other shards".
    if (shards > 1) line += ", " + std::to_string(tally.elsewhere) + " in other shards";
    if (tally.left_alone > 0) line += ", " + std::to_string(tally.left_alone) + " left alone";
    return line;
}

}  // namespace tools
