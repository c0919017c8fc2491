#pragma once

#include <optional>
#include <string>

namespace platform {

// What stands at `path` when it is neither a regular file nor missing
// ("a FIFO", "a folder", ...), links followed; nothing otherwise. A source
// that is not a regular file could block a reader forever.
std::optional<std::string> special_file_kind(const std::string& path);

// The folder that `path` is in: "." for a bare name.
std::string folder_of(const std::string& path);

// Whether anything stands at `path` (a dangling link counts).
bool path_exists(const std::string& path);

// Whether `a` and `b` name one file (through links too): an output that would
// overwrite its own source. False when either does not exist.
bool same_file(const std::string& a, const std::string& b);

}  // namespace platform
