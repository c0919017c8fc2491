// watch=1: the folder run, then a run that never ends, making each video that
// appears or changes below the input folder once it has stopped changing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/terminal.h"
#include "tools/common/child_share.h"
#include "tools/common/library_plan.h"
#include "tools/common/library_run.h"
#include "tools/common/library_work.h"
#include "tools/common/notes.h"

namespace tools {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// A number of seconds, 0 or more ("5", "0.5").
std::optional<double> parse_seconds(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e7)
        return std::nullopt;
    return v;
}

double seconds_key(const std::string& key, const std::string& text) {
    const std::optional<double> v = parse_seconds(text);
    if (!v) throw platform::Error("Invalid " + key + text + ": must be 0 or more seconds");
    return *v;
}

// What a look at a file finds; two looks that agree saw no change.
struct Look {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Look& o) const {
        return size == o.size && mtime_ns == o.mtime_ns && dev == o.dev && ino == o.ino;
    }
};

std::optional<Look> look_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Look{static_cast<int64_t>(st.st_size),
                int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_dev,
                st.st_ino};
}

// How long ago the file's own time says it was written (0 when in the future).
Seconds age_of(const Look& look) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double age =
        std::chrono::duration<double>(now).count() - static_cast<double>(look.mtime_ns) / 1e9;
    return Seconds(std::max(age, 0.0));
}

std::string leaf_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the run knows of each video file below the input folder: an entry
// while the file exists, so memory follows the library, not the events.
struct Entry {
    enum class State { kSettling, kQueued, kRunning, kDone, kFailed } state = State::kSettling;
    Look seen;                          // at the last look
    Look started;                       // when its run started, or when it failed
    Clock::time_point changed, looked;  // when it last changed, as far as can be told
    bool arrival = false;               // came after the first look: goes ahead of the backlog
    bool remake = false;                // changed while at work: made anew, up to date or not
    bool made_here = false;             // this run made its outputs
    bool gone = false;                  // deleted while at work
    uint64_t place = 0;                 // in its queue
    std::string output;                 // the output's name below the output folder
    std::unique_ptr<Work> work;
};

class Watcher {
  public:
    Watcher(const MosaData& m, const LibraryJob& job, bool side_by_side)
        : job_(job),
          settings_(read_settings(m, job)),
          settle_(seconds_key("settle=", job.options.settle)),
          rescan_(seconds_key("rescan=", job.options.rescan)),
          jobs_(choose_jobs(m, job.options.jobs, side_by_side)),
          words_(single_run_words(job)),
          children_(job, words_, note_once(job.program, words_)) {}

    [[noreturn]] void run() {
        platform::refuse_linked_outputs();
        // Files come and go, so every child is planned as one of jobs_ at work.
        hand_down_share(jobs_, static_cast<size_t>(jobs_));
        if (const auto made = make_folders(settings_.out); !made)
            throw platform::Error("Can't make output folder: " + settings_.out, 1,
                                  made.problem().reason);
        struct stat out {};
        if (!job_.beside_sources && ::stat(settings_.out.c_str(), &out) == 0) {
            out_dev_ = out.st_dev;
            out_ino_ = out.st_ino;
            have_out_ = true;
        }
        // Watched before the first look, so that a file that comes meanwhile is
        // seen by one or the other.
        if (auto opened = platform::FolderWatch::open(); opened)
            watch_ = std::make_unique<platform::FolderWatch>(std::move(opened).value());
        else
            note(job_.program, "can't watch " + settings_.in + " (" + opened.problem().reason +
                                   "): changes are found by the rescans only");
        burst_start_ = Clock::now();
        scan_all(true);
        if (entries_.empty())
            note(job_.program, "No video file in " + settings_.in + " yet; watching");
        settle_due(Clock::now());  // what has been quiet long enough is the backlog
        next_rescan_ = Clock::now() + as_duration(rescan_);
        for (;;) {
            start_next();
            show_status(redraw_);
            redraw_ = false;
            if (busy_ && arrivals_.empty() && backlog_.empty() && children_.running().empty() &&
                !first_pass_settling())
                summarise();
            Work* ended = children_.wait(wait_ms(), watch_ ? watch_->fd() : -1);
            if (ended != nullptr) finished(*ended);
            children_.stop_overdue();
            if (watch_) read_events();
            const auto now = Clock::now();
            settle_due(now);
            if (rescan_ > 0 && now >= next_rescan_) {
                scan_all(false);
                next_rescan_ = Clock::now() + as_duration(rescan_);
            }
        }
    }

  private:
    static Clock::duration as_duration(double s) {
        return std::chrono::duration_cast<Clock::duration>(Seconds(s));
    }

    // Folders below the input that hold no sources: hidden ones, the output
    // folder, the tool's own output folders.
    bool skip_folder(const std::string& path) const {
        const std::string leaf = leaf_of(path);
        if (leaf.empty() || leaf[0] == '.') return true;
        if (job_.output_folder && job_.output_folder(leaf)) return true;
        struct stat st {};
        return have_out_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == out_dev_ &&
               st.st_ino == out_ino_;
    }

    void watch_tree(const std::string& path) {
        if (!watch_) return;
        const platform::FolderWatch::Missed missed =
            watch_->add_tree(path, [this](const std::string& p) { return skip_folder(p); });
        if (missed.folders > 0 && !said_missed_) {
            said_missed_ = true;
            note(job_.program, "can't watch " + std::to_string(missed.folders) + " folders (" +
                                   missed.first_reason +
                                   "): their changes are found by the rescans only");
        }
    }

    // Every file below the input folder (or below `rel` in it), looked at;
    // `whole`: the folder was renamed into place. The whole tree: entries of
    // files no longer there go.
    void scan(const std::string& rel, bool first, bool whole = false) {
        watch_tree(rel.empty() ? settings_.in : settings_.in + "/" + rel);
        std::vector<LibraryFile> files;
        try {
            files = list_sources(settings_, job_, rel);
        } catch (const platform::Error&) {
            if (rel.empty()) throw;
            return;  // gone meanwhile
        }
        std::set<std::string> listed;
        for (const LibraryFile& f : files) {
            if (f.video && f.problem.empty()) {
                look(f.rel, first, whole);
                listed.insert(f.rel);
            } else if (first) {
                Work unused;
                plan_file(f, "", settings_, job_, burst_, unused);  // counted and noted
            }
        }
        if (!rel.empty()) return;
        std::vector<std::string> missing;
        for (const auto& [r, e] : entries_)
            if (!listed.count(r)) missing.push_back(r);
        for (const std::string& r : missing) forget(r);
    }

    void scan_all(bool first) { scan("", first); }

    std::string rel_of(const std::string& path) const {
        const std::string prefix = settings_.in + "/";
        return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
    }

    void read_events() {
        for (;;) {
            const std::vector<platform::FolderWatch::Event> events = watch_->read();
            if (events.empty()) return;
            for (const auto& e : events) {
                using Kind = platform::FolderWatch::Event::Kind;
                if (e.kind == Kind::kRescan) {
                    scan_all(false);
                    continue;
                }
                const std::string rel = rel_of(e.path);
                if (rel.empty()) continue;
                switch (e.kind) {
                    case Kind::kFile:
                    case Kind::kMovedIn:
                        if (leaf_of(rel)[0] != '.' && looks_like_video(leaf_of(rel)))
                            look(rel, false, e.kind == Kind::kMovedIn);
                        break;
                    case Kind::kGone:
                        forget(rel);
                        break;
                    case Kind::kFolder:
                    case Kind::kFolderMovedIn:
                        if (!skip_folder(e.path)) scan(rel, false, e.kind == Kind::kFolderMovedIn);
                        break;
                    case Kind::kFolderGone: {
                        const std::string prefix = rel + "/";
                        std::vector<std::string> below;
                        for (auto it = entries_.lower_bound(prefix);
                             it != entries_.end() && starts_with(it->first, prefix); ++it)
                            below.push_back(it->first);
                        for (const std::string& r : below) forget(r);
                        break;
                    }
                    case Kind::kRescan:
                        break;
                }
            }
        }
    }

    void unqueue(Entry& e) {
        if (e.state != Entry::State::kQueued) return;
        if (e.arrival)
            arrivals_.erase(e.place);
        else
            backlog_.erase({-e.work->size, e.place});
        e.work.reset();
    }

    // A look at a video file: a new one or a change starts its settle time.
    // `whole`: it was just renamed into place, so it is due at once.
    void look(const std::string& rel, bool first, bool whole = false) {
        const std::string path = settings_.in + "/" + rel;
        const std::optional<Look> now_look = look_at(path);
        if (!now_look) return forget(rel);
        const auto now = Clock::now();
        auto [it, added] = entries_.try_emplace(rel);
        Entry& e = it->second;
        if (added) {
            e.seen = *now_look;
            // The file's own time tells how long it has been quiet already.
            e.changed = now - std::chrono::duration_cast<Clock::duration>(age_of(e.seen));
            e.arrival = !first;
            e.output = library_output_name(rel, settings_.ext);
            by_output_.emplace(e.output, rel);
            settling_.insert(rel);
        } else if (!(e.seen == *now_look)) {
            // Changed since the last look, so not before it.
            e.seen = *now_look;
            e.changed = std::max(e.looked,
                                 now - std::chrono::duration_cast<Clock::duration>(age_of(e.seen)));
            if (e.state == Entry::State::kQueued || e.state == Entry::State::kDone ||
                e.state == Entry::State::kFailed) {
                unqueue(e);
                e.state = Entry::State::kSettling;
                e.arrival = true;
                settling_.insert(rel);
            }
        }
        if (whole && e.state == Entry::State::kSettling) e.changed = now - as_duration(settle_);
        e.looked = now;
    }

    // The file is gone (deleted, moved away): its outputs stay unless
    // remove_deleted=1 asks, and then only those this run made.
    void forget(const std::string& rel) {
        const auto it = entries_.find(rel);
        if (it == entries_.end()) return;
        Entry& e = it->second;
        if (e.state == Entry::State::kRunning) {
            e.gone = true;  // its run ends first
            return;
        }
        unqueue(e);
        settling_.erase(rel);
        if (job_.options.remove_deleted && e.made_here) remove_outputs(rel, e.output);
        for (auto [o, end] = by_output_.equal_range(e.output); o != end; ++o)
            if (o->second == rel) {
                by_output_.erase(o);
                break;
            }
        entries_.erase(it);
    }

    void remove_outputs(const std::string& rel, const std::string& output) {
        const std::string out = settings_.out + "/" + output;
        const std::vector<std::string> files =
            job_.made_files ? job_.made_files(out) : job_.outputs(out);
        int removed = 0;
        for (const std::string& f : files) {
            if (::unlink(f.c_str()) == 0) ++removed;
            // Folders of ours that are now empty go too (rmdir fails otherwise).
            for (std::string d = f.substr(0, f.rfind('/'));
                 d.size() > settings_.out.size() && starts_with(d, out);
                 d = d.substr(0, d.rfind('/')))
                if (::rmdir(d.c_str()) != 0) break;
        }
        if (removed > 0)
            note(job_.program, rel + ": deleted, so its output " + output + " was removed");
    }

    // Settling files whose time is up: made once they are found unchanged.
    void settle_due(Clock::time_point now) {
        std::vector<std::string> due;
        for (const std::string& rel : settling_)
            if (now - entries_.at(rel).changed >= as_duration(settle_)) due.push_back(rel);
        for (const std::string& rel : due) {
            Entry& e = entries_.at(rel);
            const Look before = e.seen;
            look(rel, false);
            const auto it = entries_.find(rel);
            if (it == entries_.end() || !(it->second.seen == before)) continue;
            settling_.erase(rel);
            plan(rel, e);
        }
    }

    // The first of the existing files that share the output claims it.
    std::string clash_of(const std::string& rel, const Entry& e) const {
        std::string first = rel;
        for (auto [o, end] = by_output_.equal_range(e.output); o != end; ++o)
            first = std::min(first, o->second);
        return first == rel ? std::string() : first;
    }

    void plan(const std::string& rel, Entry& e) {
        const LibraryFile f{rel, true, e.seen.size, {}};
        auto w = std::make_unique<Work>();
        const int failed = burst_.failed;
        const Verdict v = plan_file(f, clash_of(rel, e), settings_, job_, burst_, *w, e.remake);
        burst_.failures.clear();  // told already; the summary counts them
        if (v == Verdict::kPassedOver) {
            e.state = burst_.failed > failed ? Entry::State::kFailed : Entry::State::kDone;
            e.started = e.seen;
            busy_ = true;
            return;
        }
        e.work = std::move(w);
        e.state = Entry::State::kQueued;
        e.place = ++places_;
        if (e.arrival)
            arrivals_.emplace(e.place, rel);
        else
            backlog_.emplace(std::make_pair(-e.work->size, e.place), rel);
    }

    // New arrivals first, in the order they settled; then the backlog of the
    // first look, the biggest first.
    void start_next() {
        while (children_.running().size() < static_cast<size_t>(jobs_) &&
               (!arrivals_.empty() || !backlog_.empty())) {
            std::string rel;
            if (!arrivals_.empty()) {
                rel = arrivals_.begin()->second;
                arrivals_.erase(arrivals_.begin());
            } else {
                rel = backlog_.begin()->second;
                backlog_.erase(backlog_.begin());
            }
            Entry& e = entries_.at(rel);
            e.state = Entry::State::kRunning;
            e.started = e.seen;
            e.remake = false;
            busy_ = true;
            children_.start(*e.work);
            if (e.work->done()) finished(*e.work);
        }
    }

    void finished(Work& w) {
        const std::string rel = w.rel;  // `w` goes with the entry's work below
        Entry& e = entries_.at(rel);
        progress_.clear();
        children_.print(w);
        const double took = Seconds(Clock::now() - w.started).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.1f s", took);
        if (w.state == Work::State::kMade) {
            ++burst_.made;
            e.made_here = true;
            e.state = Entry::State::kDone;
            if (!progress_.active()) note(job_.program, w.rel + ": made in " + time);
        } else if (w.state == Work::State::kNotVideo) {
            ++burst_.not_video;
            e.state = Entry::State::kDone;
        } else {
            ++burst_.failed;
            e.state = Entry::State::kFailed;
            // The reason is the run's own last line, when it gave one.
            note(job_.program, rel + ": failed in " + std::string(time) +
                                   (w.err_text.empty() ? " (" + w.failure + ")" : "") +
                                   "; not tried again until it changes");
        }
        std::fflush(stderr);
        e.work.reset();
        if (e.gone) return forget(rel);
        // A change during the run (seen or not) is made once it settles.
        const std::optional<Look> now_look = look_at(settings_.in + "/" + rel);
        if (!now_look) return forget(rel);
        if (!(*now_look == e.started)) {
            e.seen = *now_look;
            e.changed = Clock::now();
            e.state = Entry::State::kSettling;
            e.arrival = true;
            e.remake = true;
            settling_.insert(rel);
        }
        redraw_ = true;
    }

    // How long to wait for the next event: the next settle time, the next
    // rescan, the time limits' checks.
    int wait_ms() const {
        auto until = Clock::now() + std::chrono::seconds(60);
        if (rescan_ > 0) until = std::min(until, next_rescan_);
        for (const std::string& rel : settling_)
            until = std::min(until, entries_.at(rel).changed + as_duration(settle_));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        long long ms = std::max<long long>(left + 1, 0);
        if (job_.options.timeout > 0 && !children_.running().empty()) ms = std::min(ms, 250LL);
        if (progress_.active() && !children_.running().empty()) ms = std::min(ms, 1000LL);
        return static_cast<int>(ms);
    }

    // Whether a file of the first look is still settling: the first pass
    // goes on until it is made.
    bool first_pass_settling() const {
        return std::any_of(settling_.begin(), settling_.end(),
                           [&](const std::string& rel) { return !entries_.at(rel).arrival; });
    }

    int failed_files() const {
        int n = 0;
        for (const auto& [rel, e] : entries_) n += e.state == Entry::State::kFailed;
        return n;
    }

    // The closing line of a burst of work: what it made, how long it took,
    // and the files that wait for a change.
    void summarise() {
        progress_.clear();
        char time[64];
        std::snprintf(time, sizeof time, " in %.1f s",
                      Seconds(Clock::now() - burst_start_).count());
        std::string line = tally_text(burst_, settings_.shards) + time;
        if (const int failed = failed_files(); failed > 0)
            line += "; " + std::to_string(failed) +
                    (failed == 1 ? " failed file is" : " failed files are") +
                    " not tried again until it changes";
        note(job_.program, line + "; watching " + settings_.in);
        burst_ = Tally{};
        busy_ = false;
    }

    void show_status(bool force) {
        progress_.update(
            [&] {
                std::string text;
                const auto& running = children_.running();
                if (!running.empty()) {
                    text = "at " + running.back()->rel;
                    if (running.size() > 1)
                        text += " and " + std::to_string(running.size() - 1) + " more";
                } else {
                    text = "watching " + settings_.in;
                }
                text += ", " + std::to_string(arrivals_.size() + backlog_.size()) + " queued";
                if (!settling_.empty())
                    text += ", " + std::to_string(settling_.size()) + " settling";
                return text;
            },
            force);
        if (!busy_) burst_start_ = Clock::now();
    }

    const LibraryJob& job_;
    const Settings settings_;
    const double settle_, rescan_;
    const int jobs_;
    std::vector<std::string> words_;
    ChildRuns children_;
    std::unique_ptr<platform::FolderWatch> watch_;
    bool have_out_ = false, said_missed_ = false, busy_ = true, redraw_ = false;
    dev_t out_dev_ = 0;
    ino_t out_ino_ = 0;
    std::map<std::string, Entry> entries_;
    std::set<std::string> settling_;
    std::map<uint64_t, std::string> arrivals_;                     // place -> file
    std::map<std::pair<int64_t, uint64_t>, std::string> backlog_;  // (-size, place) -> file
    std::multimap<std::string, std::string> by_output_;            // output -> files
    uint64_t places_ = 0;
    Tally burst_;
    Clock::time_point burst_start_, next_rescan_;
    platform::Progress progress_;
};

}  // namespace

int run_watch(const MosaData& m, const LibraryJob& job, bool side_by_side) {
    Watcher(m, job, side_by_side).run();
}

}  // namespace tools
