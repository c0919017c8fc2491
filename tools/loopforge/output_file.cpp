#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "failure.h"

namespace loopforge {
namespace fs = std::filesystem;

namespace {

// Mode bits that a plain create of `target` would give: those of the file it
// replaces, else 0666 less the umask.
mode_t mode_for(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
    const Failure failure("Can't write output file: " + path_);
    if (path.empty() || path.find('\0') != std::string::npos) throw failure;
    try {
        // Replacing a link would cut it; replace the file it points to instead.
        std::error_code ec;
        if (fs::is_symlink(path, ec)) target_ = fs::weakly_canonical(path).string();
        const fs::path target(target_);
        if (!target.has_filename()) throw failure;
        const fs::path dir = target.parent_path();
        // Hidden, and unique by mkostemp; appended piecewise, as GCC 12 warns
        // falsely about a concatenation that starts with a literal.
        std::string leaf(1, '.');
        leaf += target.filename().string();
        leaf += ".XXXXXX";
        const std::string pattern = (dir / leaf).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) throw failure;
        temp_ = name.data();
        ::fchmod(fd_, mode_for(target_));
    } catch (const fs::filesystem_error&) {
        throw failure;
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

int OutputFile::take_descriptor() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Failure("Can't write output file: " + path_);
    return fd;
}

void OutputFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        throw Failure("Can't write output file: " + path_);
    }
    temp_.clear();
}

}  // namespace loopforge
