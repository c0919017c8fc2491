// The pieces a folder run is made of, shared by the run over the folder as it
// stands and the run that keeps watching it: the folder-run keys checked,
// each file's plan, and the single-file runs in child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/mosa_data.h"
#include "platform/child_pool.h"
#include "platform/result.h"
#include "tools/common/library_plan.h"
#include "tools/common/library_run.h"

namespace tools {

// The folder-run keys, as given ("ext=").
const std::vector<const char*>& library_key_names();
bool starts_with(const std::string& word, const std::string& key);
std::vector<std::string> lines_of(const std::string& text);

// mkdir -p that another machine making the same folder at the same time
// cannot upset.
platform::Result<void> make_folders(const std::string& path);

// What the folder-run keys and the two folders say, checked.
struct Settings {
    std::string ext;  // with its dot
    int shard = 0;
    int shards = 1;
    std::string in, out;
};
// Throws platform::Error on a bad key value or output folder.
Settings read_settings(const MosaData& m, const LibraryJob& job);

// The files below the input folder, its output folders left out.
std::vector<LibraryFile> list_sources(const Settings& s, const LibraryJob& job,
                                      const std::string& below = "");

// Word by word, what each single-file run is given: the options that change
// something. The rest was noted once, before the folder run.
std::vector<std::string> single_run_words(const LibraryJob& job);

// Gives once the notes on values that every file's run would give again, and
// returns their lines, for those runs' streams to leave out.
std::set<std::string> note_once(const char* program, const std::vector<std::string>& words);

// Files at work at once: `asked`, or chosen from cores and memory.
int choose_jobs(const MosaData& m, int asked, bool side_by_side);

// A file in memory for one child's stream: read back whole when it ends.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    int fd() const { return fd_; }
    std::string text() const;

  private:
    int fd_;
};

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
    bool done() const {
        return state == State::kMade || state == State::kFailed || state == State::kNotVideo;
    }
};

// What became of the files.
struct Tally {
    int made = 0, current = 0, not_video = 0, failed = 0, elsewhere = 0, left_alone = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // rel, why
};

// What a file of the list gets, with the notes a folder run gives on it
// counted in `tally`. `clash`: the file that claimed its output first (empty:
// none). Fills `w` when the file is to be made. `remake`: made whether its
// outputs are up to date or not.
enum class Verdict { kMake, kPassedOver };
Verdict plan_file(const LibraryFile& f, const std::string& clash, const Settings& s,
                  const LibraryJob& job, Tally& tally, Work& w, bool remake = false);

// The single-file runs of a folder run, each in a child process with its
// streams caught.
class ChildRuns {
  public:
    ChildRuns(const LibraryJob& job, std::vector<std::string> words, std::set<std::string> said);

    // Starts `w`'s run; when it cannot start, `w` has failed (and is done).
    void start(Work& w);
    // Waits up to `timeout_ms` for a run to end, or for `also_fd` to be
    // readable; returns the run that ended (done, its outcome told), or null.
    Work* wait(int timeout_ms, int also_fd = -1);
    // Tells each run past its time to stop, and kills one that does not
    // within the grace time.
    void stop_overdue();
    const std::vector<Work*>& running() const { return running_; }
    // The file's own lines: standard output prefixed with its path, standard
    // error as it gave it but for the notes given once already.
    void print(const Work& w) const;

  private:
    const LibraryJob& job_;
    const std::vector<std::string> words_;
    const std::set<std::string> said_;
    platform::ChildPool pool_;
    std::vector<Work*> running_;
};

// The closing counts: "25 made, 2 up to date, 4 not video, 1 failed", and
// the parts elsewhere and the outputs left alone when there are any.
std::string tally_text(const Tally& tally, int shards);

}  // namespace tools
