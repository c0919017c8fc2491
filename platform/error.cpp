/*
 * Puts a failed file operation into words for the user: describe_errno picks a sentence by errno,
 * io_problem wraps it in a Problem that keeps the errno, and report prints an Error and hands back
 * its exit code.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace platform {

std::string describe_errno(int err, const std::string& path) {
    const std::string folder = folder_of(path);
    switch (err) {
        case ENOENT:
            return "the folder " + folder + " does not exist";
        case ENOTDIR:
            return "a part of " + folder + " is not a folder";
        case EACCES:
        case EPERM:
            return "no permission to write in " + folder;
        case EROFS:
            return folder + " is on a read-only file system";
        case ENOSPC:
        case EDQUOT:
            return "no space left on the device of " + folder;
        case EISDIR:
            return path + " is a folder";
        case ENAMETOOLONG:
            return "the name is too long";
        default:
            return std::strerror(err);
    }
}

Problem io_problem(int err, const std::string& path) {
    return Problem{Problem::Kind::kIo, describe_errno(err, path), err};
}

int report(const Error& e, const char* program, std::FILE* out) {
    std::fprintf(out, "%s\n", e.what());
    // Flushed before the reason is written: `out` may be buffered and stderr is not, so on a
    // shared terminal or log the message still comes first.
    std::fflush(out);
    if (!e.reason().empty()) std::fprintf(stderr, "%s: %s\n", program, e.reason().c_str());
    return e.code();
}

}  // namespace platform
