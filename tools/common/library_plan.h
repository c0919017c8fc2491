// What a run over a folder of videos works on: the files under the folder in
// a fixed order, which of them are video, where each one's output goes, which
// part of the list a machine takes, and what is already made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tools {

struct LibraryFile {
    std::string rel;      // path below the input folder, "/" between names
    bool video = false;   // by its extension
    int64_t size = 0;     // bytes
    std::string problem;  // why a folder or file could not be looked at
};

// Every file below `folder` in sorted order of relative paths (bytes
// compared), sub-folders included; names starting with "." (hidden files
// and folders), and the folder `skip` with all it holds, are left out, as are
// folders whose name `skip_name` accepts (when given).
// Throws platform::Error when `folder` itself cannot be read.
std::vector<LibraryFile> list_library(
    const std::string& folder, const std::string& skip,
    const std::function<bool(const std::string& name)>& skip_name = nullptr);

// Whether `name` has the extension of a video container (any letter case).
bool looks_like_video(const std::string& name);

// `rel` with its extension replaced by `ext` (which starts with ".").
std::string library_output_name(const std::string& rel, const std::string& ext);

// The part, 0 to count - 1, that `rel` belongs to. Rendezvous hashing of the
// relative path: parts come out about equal, and a file added or removed
// moves no other file; with one part more, only about 1/count of the files
// move, all into the new part.
int shard_of(const std::string& rel, int count);

// Reads "I/N" (0 <= I < N). False when the text is not of that form.
bool parse_shard(const std::string& text, int& index, int& count);

// True when every one of `outputs` exists and was changed after `source`
// (or at the same instant).
bool outputs_newer(const std::string& source, const std::vector<std::string>& outputs);

}  // namespace tools
