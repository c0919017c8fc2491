// A grid tool's run over a folder of videos: every video below the input
// folder gets the tool's usual single-file run, in a child process of its
// own, with its output at the same relative place below the output folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/mosa_data.h"
#include "engine/options.h"

namespace tools {

// The keys of a folder run; all off unless given.
struct LibraryOptions {
    std::string ext;         // the outputs' extension ("png" or ".png"); empty: the tool's own
    bool verbose = false;    // a note for each file passed over
    bool overwrite = false;  // make outputs that are up to date anew
    std::string shard;       // "I/N": only the I-th of N parts of the file list
    int jobs = 0;            // files at work at once; 0: chosen from cores and memory
    int timeout = 0;         // seconds a file's run may take before it is stopped; 0: no limit
    // Watching: after the run over the folder, make what appears or changes.
    bool watch = false;
    std::string settle = "5";     // seconds a file must stay unchanged before it counts
    std::string rescan = "300";   // seconds between full looks at the tree; 0: none
    bool remove_deleted = false;  // a deleted video's outputs of this run go too
};

// The keys above, to be scanned with the tool's own.
std::vector<OptionKey> library_keys(LibraryOptions& options);

// Whether the input word names a folder.
bool is_library_input(const std::string& input);

// A note for each folder-run key given to a single-file run, where it has
// no effect.
void note_library_keys(const char* program, int argc, const char* const* argv);

struct LibraryJob {
    const char* program = nullptr;
    int argc = 0;
    const char* const* argv = nullptr;
    const std::vector<OptionKey>* keys = nullptr;  // every key the tool scans, these included
    std::vector<std::string> idle_keys;            // keys the tool scans but does not use
    LibraryOptions options;
    std::string default_ext;  // ".jpg", ".mp4", ".gif"
    // The files a single-file run with the output name `out` writes.
    std::function<std::vector<std::string>(const std::string& out)> outputs;
    // Outputs that go beside their sources, in the input folder itself: then
    // `output_folder` tells the folders (by name) that hold outputs, not
    // sources, and `left_alone` why a video's output must not be touched
    // (empty: it may be made).
    bool beside_sources = false;
    std::function<bool(const std::string& name)> output_folder;
    std::function<std::string(const std::string& out)> left_alone;
    // Every file that this tool's run made for `out` (for remove_deleted=1);
    // when not given, `outputs`.
    std::function<std::vector<std::string>(const std::string& out)> made_files;
};

// The whole folder run, after the option scan and the tool's checks of its
// own options. Returns the exit code: 0 when no file failed, else 1. Throws
// platform::Error when the run cannot start (no video in the folder, an
// output folder that cannot be made, a bad key value).
// `side_by_side`: whether files run side by side by default; false where one
// file's run already keeps every core busy (an encoder at work on every frame).
int run_library(const MosaData& m, const LibraryJob& job, bool side_by_side = true);

// The folder run under watch=1: the run over the folder, then each video as
// it appears or changes, until a signal ends it. Throws as run_library.
int run_watch(const MosaData& m, const LibraryJob& job, bool side_by_side);

}  // namespace tools
