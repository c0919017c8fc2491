#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "failure.h"

namespace loopforge {
namespace fs = std::filesystem;

namespace {

// The temporary file that an interrupt (Ctrl-C, or mosaicloop passing one on)
// must not leave behind. Plain storage: the handler may only make system calls.
char pending_temp[4096];
volatile std::sig_atomic_t has_pending_temp = 0;

extern "C" void remove_temp_and_end(int sig) {
    if (has_pending_temp) ::unlink(pending_temp);
    // SA_RESETHAND restored the default action: end as the signal would have.
    ::raise(sig);
}

void install_handlers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // as under nohup
        struct sigaction act {};
        act.sa_handler = remove_temp_and_end;
        act.sa_flags = SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

// Creates the temporary file from `pattern`. The handlers are in place and the
// name is marked pending before the file exists, so an interrupt at any moment
// after the create removes it.
int create_guarded_temp(const std::string& pattern, std::string& name) {
    if (pattern.size() >= sizeof pending_temp) {
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (fd >= 0) name = buf.data();
        return fd;
    }
    install_handlers();
    std::memcpy(pending_temp, pattern.c_str(), pattern.size() + 1);
    has_pending_temp = 1;
    const int fd = ::mkostemp(pending_temp, O_CLOEXEC);
    if (fd < 0) {
        has_pending_temp = 0;
        return fd;
    }
    name = pending_temp;
    return fd;
}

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
        fd_ = create_guarded_temp((dir / leaf).string(), temp_);
        if (fd_ < 0) throw failure;
        ::fchmod(fd_, mode_for(target_));
    } catch (const fs::filesystem_error&) {
        throw failure;
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    has_pending_temp = 0;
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
    has_pending_temp = 0;
    temp_.clear();
}

}  // namespace loopforge
