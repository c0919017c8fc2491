#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/cleanup.h"
#include "platform/error.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Mode bits a plain create of `target` would give: those of the file it
// replaces, else 0666 less the umask.
mode_t mode_for(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

int write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

AtomicFile::AtomicFile(const std::string& path, std::string failure, int code)
    : path_(path), target_(path), failure_(std::move(failure)), code_(code) {
    if (path.empty() || path.find('\0') != std::string::npos) fail("the name is empty");
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        // Replacing a link would cut it; replace the file it points to instead.
        target_ = fs::weakly_canonical(path, ec).string();
        if (ec) fail(describe_errno(ec.value(), path));
    }
    const fs::path target(target_);
    if (!target.has_filename() || fs::is_directory(target, ec)) fail(path + " is a folder");
    const std::string leaf = target.filename().string();
    const size_t dot = leaf.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : leaf.substr(dot);
    // Hidden, unique by mkostemps, and with the output's extension.
    std::string pattern = (target.parent_path() / ("." + leaf + "-XXXXXX" + ext)).string();
    // The handlers must be in place before the file exists: holding the
    // signals holds them off this thread only, and a signal that another
    // thread (a decoder's) takes while the default action still stands would
    // end the run with the file left behind.
    install_cleanup_handlers();
    {
        SignalsHeld held;
        fd_ = ::mkostemps(pattern.data(), static_cast<int>(ext.size()), O_CLOEXEC);
        if (fd_ >= 0) {
            temp_ = pattern;
            slot_ = remove_on_signal(temp_);
        }
    }
    if (fd_ < 0) fail(describe_errno(errno, target_));
    ::fchmod(fd_, mode_for(target_));
}

AtomicFile::~AtomicFile() {
    drop();
}

void AtomicFile::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        SignalsHeld held;
        ::unlink(temp_.c_str());
        forget_on_signal(slot_);
        temp_.clear();
    }
}

void AtomicFile::fail(const std::string& reason) const {
    throw Error(failure_, code_, reason);
}

void AtomicFile::write(const void* data, std::size_t size) {
    if (const int err = write_all(fd_, data, size); err != 0) fail(describe_errno(err, target_));
}

void AtomicFile::commit() {
    if (temp_.empty()) fail("nothing was written");
    if (::fsync(fd_) != 0) fail(describe_errno(errno, target_));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(describe_errno(errno, target_));
    SignalsHeld held;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(describe_errno(errno, target_));
    forget_on_signal(slot_);
    temp_.clear();
}

ScratchFiles::~ScratchFiles() {
    remove_all();
}

Result<void> ScratchFiles::create(const std::string& path) {
    if (path.empty()) return io_problem(ENOENT, path);
    install_cleanup_handlers();  // before the file exists, as for AtomicFile
    SignalsHeld held;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_problem(errno, path);
    ::close(fd);
    for (const Entry& e : entries_)
        if (e.path == path) return {};
    entries_.push_back({path, remove_on_signal(path)});
    return {};
}

Result<void> ScratchFiles::write(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return io_problem(errno, path);
    int err = write_all(fd, data, size);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return io_problem(err, path);
    return {};
}

std::vector<std::string> ScratchFiles::remove_all() {
    std::vector<std::string> stayed;
    SignalsHeld held;
    for (const Entry& e : entries_) {
        if (::unlink(e.path.c_str()) != 0 && errno != ENOENT) stayed.push_back(e.path);
        forget_on_signal(e.slot);
    }
    entries_.clear();
    return stayed;
}

}  // namespace platform
