/*
 * Runs a tool over the videos of a folder, one child process for each file to be made, and reports
 * the result. run_library reads the settings, lists the sources, lets plan_work pick the files to
 * make, passes those to Runs and ends with summarise, whose value is the exit code. The vector of
 * Work is the shared state: Runs and its ChildRuns change the entries in place, and summarise
 * reads their final states. The Tally is filled in two stages, by planning for files passed over
 * and by summarise for files handed to Runs.
 */
#include "tools/common/library_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "tools/common/child_share.h"
#include "tools/common/library_plan.h"
#include "tools/common/library_work.h"
#include "tools/common/notes.h"

namespace tools {
namespace {

// Minutes are cut to whole seconds: 125.9 gives "2 min 05 s".
std::string seconds_text(double s) {
    char text[64];
    if (s < 60)
        std::snprintf(text, sizeof text, "%.0f s", s);
    else
        std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(s) / 60,
                      static_cast<int>(s) % 60);
    return text;
}

// The files this run makes, in list order; those it passes over are counted
// (and noted) in `tally`.
std::vector<Work> plan_work(const std::vector<LibraryFile>& files, const Settings& s,
                            const LibraryJob& job, Tally& tally) {
    std::vector<Work> work;
    std::map<std::string, std::string> output_owner;  // output -> first source
    for (const LibraryFile& f : files) {
        // Stays empty unless an earlier source has claimed the same output. With ext ".png",
        // "a/clip.mkv" claims "a/clip.png", and "a/clip.mp4" then gets "a/clip.mkv" as its clash.
        // Files of other shards claim too, because plan_file looks at the shard only afterwards.
        std::string clash;
        if (f.video) {
            // Claimed in list order on every machine, so all agree.
            auto [it, first] = output_owner.emplace(library_output_name(f.rel, s.ext), f.rel);
            if (!first) clash = it->second;
        }
        Work w;
        if (plan_file(f, clash, s, job, tally, w) == Verdict::kMake) work.push_back(std::move(w));
    }
    return work;
}

// The single-file runs, `jobs` at a time, the biggest files first so that no
// long one is left to run alone at the end. Each file's lines come out in
// list order, as soon as all before it are done.
class Runs {
  public:
    // `work` is held by reference and ChildRuns keeps pointers into it, so the vector must outlive
    // this object and must not be resized during the run.
    Runs(std::vector<Work>& work, const LibraryJob& job, std::vector<std::string> words,
         std::set<std::string> said, std::chrono::steady_clock::time_point start)
        : work_(work),
          children_(job, std::move(words), std::move(said)),
          start_(start),
          order_(work.size()) {
        for (const Work& w : work_) total_bytes_ += w.size;
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        // Sorts indices, not the entries, so that work_ stays in list order for flush. Files of
        // equal size keep their list order.
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return work_[a].size > work_[b].size; });
    }

    // `jobs` must be at least 1, or nothing would start and the loop would not end; choose_jobs
    // sees to that.
    void run(int jobs) {
        while (next_ < work_.size() || !children_.running().empty()) {
            while (next_ < work_.size() && children_.running().size() < static_cast<size_t>(jobs)) {
                Work& w = work_[order_[next_++]];
                children_.start(w);
                // A run that could not start is never returned by wait, so it has to be counted
                // here.
                if (w.done()) ++done_;
            }
            flush();
            show_progress(false);
            // The limit of 250 ms brings the loop round even when no child ends, so that the
            // progress line and the timeouts are still attended to.
            if (const Work* w = children_.wait(250)) {
                ++done_;
                done_bytes_ += w->size;
                show_progress(true);
            }
            children_.stop_overdue();
        }
        // The last child to end was taken after the flush in the loop, so its lines, and those
        // held back behind it, are still to be printed.
        flush();
        progress_.clear();
    }

  private:
    void flush() {
        // Stops at the first file that is not done: if files 0 and 2 have ended but 1 has not,
        // only 0 is printed, and 2 waits for 1.
        while (flushed_ < work_.size() && work_[flushed_].done()) {
            progress_.clear();
            children_.print(work_[flushed_++]);
        }
    }

    void show_progress(bool force) {
        progress_.update(
            [&] {
                std::string text = "file " + std::to_string(done_) + " of " +
                                   std::to_string(work_.size()) + " done";
                // The last entry is the child started most recently.
                if (!children_.running().empty()) text += ", at " + children_.running().back()->rel;
                const std::chrono::duration<double> spent =
                    std::chrono::steady_clock::now() - start_;
                // Time left is scaled by bytes, not by files: after 30 s with 100 MB of 400 MB
                // done, 30 * 300 / 100 gives 90 s, shown as "1 min 30 s left". Until a file with
                // some bytes has ended there is nothing to divide by.
                if (done_bytes_ > 0 && spent.count() > 0)
                    text +=
                        ", " +
                        seconds_text(spent.count() * (total_bytes_ - done_bytes_) / done_bytes_) +
                        " left";
                return text;
            },
            force);
    }

    std::vector<Work>& work_;
    ChildRuns children_;
    const std::chrono::steady_clock::time_point start_;
    std::vector<size_t> order_;
    platform::Progress progress_;
    int64_t total_bytes_ = 0, done_bytes_ = 0;
    size_t next_ = 0, flushed_ = 0;
    int done_ = 0;
};

// The closing lines: what became of the files, and why each failure failed.
int summarise(const char* program, const std::vector<Work>& work, Tally& tally, int shards,
              std::chrono::steady_clock::time_point start) {
    // Adds to the counts that planning left in `tally`, so it must run once, after every Work has
    // reached its final state.
    for (const Work& w : work) {
        if (w.state == Work::State::kMade) ++tally.made;
        if (w.state == Work::State::kNotVideo) ++tally.not_video;
        if (w.state == Work::State::kFailed) {
            ++tally.failed;
            tally.failures.emplace_back(w.rel, w.failure);
        }
    }
    // Failures from planning come first in the list and those from the runs after them; sorting
    // merges both by path.
    std::sort(tally.failures.begin(), tally.failures.end());
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    const std::string line = tally_text(tally, shards);
    char time[64];
    std::snprintf(time, sizeof time, " in %.1f s", spent.count());
    note(program, line + time);
    for (const auto& [rel, why] : tally.failures) note(program, "failed: " + rel + ": " + why);
    return tally.failed == 0 ? 0 : 1;
}

}  // namespace

// The setters hold a reference to `o`, so it must outlive the returned keys. ext and shard are
// kept as text here and checked in read_settings.
std::vector<OptionKey> library_keys(LibraryOptions& o) {
    return {{"ext=", [&o](const char* v) { o.ext = v; }},
            {"verbose=", [&o](const char* v) { o.verbose = parse_int(v) != 0; }},
            {"overwrite=", [&o](const char* v) { o.overwrite = parse_int(v) != 0; }},
            {"shard=", [&o](const char* v) { o.shard = v; }},
            {"jobs=", [&o](const char* v) { o.jobs = parse_int(v); }},
            {"timeout=", [&o](const char* v) { o.timeout = parse_int(v); }},
            {"watch=", [&o](const char* v) { o.watch = parse_int(v) != 0; }},
            {"settle=", [&o](const char* v) { o.settle = v; }},
            {"rescan=", [&o](const char* v) { o.rescan = v; }},
            {"remove_deleted=", [&o](const char* v) { o.remove_deleted = parse_int(v) != 0; }}};
}

bool is_library_input(const std::string& input) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder; a path that does not exist
    // does not.
    return ::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void note_library_keys(const char* program, int argc, const char* const* argv) {
    std::set<std::string> said;
    // The last two words are the input and the output, so a path that happens to begin like a key
    // is not taken for one.
    for (int i = 1; i < argc - 2; ++i) {
        const std::string word = argv[i];
        for (const char* k : library_key_names())
            if (starts_with(word, k) && said.insert(k).second)
                note(program, std::string(k) + " has no effect unless the input is a folder");
    }
}

int run_library(const MosaData& m, const LibraryJob& job, bool side_by_side) {
    if (job.options.watch) return run_watch(m, job, side_by_side);
    const auto start = std::chrono::steady_clock::now();
    const Settings settings = read_settings(m, job);
    platform::refuse_linked_outputs();
    // The output folder, when it lies inside the input, holds no source.
    const std::vector<LibraryFile> files = list_sources(settings, job);
    // Entries with a problem have video = false, so a tree that holds only unreadable sub-folders
    // ends here as well.
    if (std::none_of(files.begin(), files.end(), [](const LibraryFile& f) { return f.video; }))
        throw platform::Error("No video file in " + settings.in);

    std::vector<std::string> words = single_run_words(job);
    std::set<std::string> said = note_once(job.program, words);
    Tally tally;
    std::vector<Work> work = plan_work(files, settings, job, tally);
    // With nothing to make, the output folder is not created.
    if (!work.empty()) {
        if (const auto made = make_folders(settings.out); !made)
            throw platform::Error("Can't make output folder: " + settings.out, 1,
                                  made.problem().reason);
    }
    const int jobs = choose_jobs(m, job.options.jobs, side_by_side);
    // Has to come before the first child starts, since the children's share of the cores depends
    // on how many run at once.
    hand_down_share(jobs, work.size());
    Runs(work, job, std::move(words), std::move(said), start).run(jobs);
    return summarise(job.program, work, tally, settings.shards, start);
}

}  // namespace tools
