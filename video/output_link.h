// A name for a file that is already open, for writers that take only a name
// (OpenCV's): opening the temporary output again by its own name would
// follow whatever was planted there since it was created.
#pragma once

#include <string>

namespace video {

// An output already open: writers write into `fd` (the caller's), take the
// container from `temp_path`'s extension, and word their reasons with
// `path`, the output's own name.
struct OpenOutput {
    int fd = -1;
    std::string temp_path;
    std::string path;
};

// A symbolic link to /proc/self/fd/N, named `leaf` (whose extension chooses
// the container), in a folder of our own (mode 0700) that is itself reached
// through a descriptor: no name that another user can change is looked up on
// the way to the file. Removed, with its folder, when this goes (or a signal
// ends the run). Made and removed on the main thread, as the signal
// clean-up's registrations are.
class OutputLink {
  public:
    // `fd`: the open file; `fallback`: the name used where no such link can
    // be made (no /proc, no folder for it), as the file was opened before.
    OutputLink(int fd, const std::string& leaf, std::string fallback);
    // For `file`: named as its temporary file, falling back to that name.
    explicit OutputLink(const OpenOutput& file);
    ~OutputLink();
    OutputLink(const OutputLink&) = delete;
    OutputLink& operator=(const OutputLink&) = delete;

    // The name to open: the link, or the fallback.
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string folder_;  // the link's folder, when made
    std::string leaf_;
    int folder_fd_ = -1;
    int folder_slot_ = -1, link_slot_ = -1;  // for removal on a signal
};

}  // namespace video
