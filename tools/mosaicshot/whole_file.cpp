/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target, so the
 * path leads to either the old content or the whole new one. A failure on the way returns false
 * and removes the temporary file.
 */
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Mode bits that a plain create would give: those of the file replaced, else
// 0666 less the umask.
mode_t mode_for(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // The umask can be read only by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool write_all(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // A signal before any byte was written is no failure; a short write goes on from where it
        // stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_whole_file(const std::string& path, const std::string& content) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    // Follow links, dangling ones too, to the file that is to be replaced.
    fs::path t(path);
    std::error_code ec;
    for (int hops = 0; fs::is_symlink(t, ec); ++hops) {
        const fs::path to = fs::read_symlink(t, ec);
        // Ends the walk on links that form a loop.
        if (ec || hops == 40) return false;
        // A relative link counts from the folder that holds the link.
        t = to.is_absolute() ? to : t.parent_path() / to;
    }
    const std::string target = t.string();
    if (!t.has_filename()) return false;
    // The temporary file shares the target's folder because rename() cannot cross file systems.
    std::string leaf(1, '.');
    leaf += t.filename().string();
    leaf += ".XXXXXX";
    const std::string pattern = (t.parent_path() / leaf).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp() creates the file with mode 0600, hence the fchmod().
    const bool written =
        ::fchmod(fd, mode_for(target)) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    // Closes even after a failed write, so the descriptor does not leak.
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(name.data(), target.c_str()) == 0) return true;
    ::unlink(name.data());
    return false;
}
