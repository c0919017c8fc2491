// Files a run writes: outputs that appear whole or not at all, and scratch
// files that never outlive the run. Both are removed when a signal ends it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// An output written under a temporary name in its own folder and renamed into
// place by commit(). Until then an existing output is untouched; without a
// commit the temporary file goes. An output that is a symbolic link keeps the
// link: the file it points to is replaced, unless linked outputs are refused
// (see refuse_linked_outputs). Only a regular file is ever replaced: a
// device, FIFO, socket or folder at the name, or where its link points, is
// refused.
class AtomicFile {
  public:
    // Creates the temporary file, so a folder that cannot take the output is
    // found before any work. The temporary name keeps the output's extension
    // for writers that choose the format by it. A Problem when the file cannot
    // be created: kBadInput for a name that cannot take a file, kIo (with the
    // errno) for a folder that refuses it.
    static Result<AtomicFile> create(const std::string& path);
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_; }
    // The descriptor of the temporary file (owned by this object).
    int fd() const { return fd_; }
    // Writes all of `data` to the temporary file.
    Result<void> write(const void* data, std::size_t size);
    // Flushes the temporary file to disk and renames it into place; on a
    // Problem the old output stays as it was.
    Result<void> commit();

  private:
    explicit AtomicFile(const std::string& path) : path_(path), target_(path) {}
    Result<void> open();
    void drop();

    std::string path_;    // as given, for messages
    std::string target_;  // the file that is replaced: path_ with links resolved
    std::string temp_;
    int fd_ = -1;
    int slot_ = -1;
};

// Whether `name` is what AtomicFile names the temporary file of an output
// named `leaf` (both without their folder).
bool is_temporary_name(const std::string& leaf, const std::string& name);

// Removes the temporary files that earlier runs of the output `path` left in
// its folder when SIGKILL (the kernel's OOM killer, a time limit) gave them
// no chance to: regular files of exactly that output's temporary name, and
// nothing else, so that runs making other outputs in the same folder at the
// same time are safe. Returns the paths removed.
Result<std::vector<std::string>> remove_leftover_temporaries(const std::string& path);

// Files with fixed names that a run makes for a helper and removes at its
// end. Only files this run created are ever removed. Each is created anew,
// never opened through what stands at its name (see create_new_file).
class ScratchFiles {
  public:
    ScratchFiles() = default;
    ~ScratchFiles();
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;

    // Creates `path` anew, empty, and registers it.
    Result<void> create(const std::string& path);
    // Writes `data` as the whole content of a registered file, which is
    // created anew for it.
    Result<void> write(const std::string& path, const void* data, std::size_t size);
    // Removes every registered file; returns those that stayed.
    std::vector<std::string> remove_all();

  private:
    struct Entry {
        std::string path;
        int slot;
    };
    std::vector<Entry> entries_;
};

// Writes all bytes to `fd`, retrying short writes. A kIo Problem with the
// errno, which the caller words for the file it knows by name.
Result<void> write_all(int fd, const void* data, std::size_t size);

// Why `path` cannot be replaced by a file we write: "NAME is a character
// device, not a file" (a FIFO, a socket, a folder, ...), through a link too.
// Nothing when it is missing or a regular file.
std::optional<std::string> not_a_file(const std::string& path);

// Creates `path` as a new, empty regular file and returns its descriptor
// (write only, close on exec), never opening whatever stands there: a regular
// file at the name is removed first (a hard link elsewhere keeps its
// content); a symbolic link, a device, a FIFO or a folder is refused with a
// kBadInput Problem that says so.
Result<int> create_new_file(const std::string& path);

// From now on in this process and the programs it starts: an output whose
// own name is a symbolic link is refused ("the output is a symbolic link")
// instead of replacing the file it points to. Folder runs set it, since their
// output folders may be shared with others who could plant such links.
void refuse_linked_outputs();

}  // namespace platform
