/*
 * Independent path queries that keep no state; a failed system call comes back as an ordinary
 * answer, not as an exception.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <filesystem>

namespace platform {

std::optional<std::string> special_file_kind(const std::string& path) {
    struct stat st {};
    // Any stat failure, a dangling link included, gives nothing, just as a regular file does.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string folder_of(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    // `a.txt` has no parent and becomes `.`, while `/a.txt` gives `/`.
    if (folder.empty()) folder.assign(1, '.');  // assign(1, c): GCC 12 warns falsely on = "."
    return folder;
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    // With `ec`, a missing file gives false instead of throwing.
    return std::filesystem::equivalent(a, b, ec);
}

}  // namespace platform
