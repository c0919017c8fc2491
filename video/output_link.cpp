#include "video/output_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/cleanup.h"

namespace video {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

OutputLink::OutputLink(int fd, const std::string& leaf, std::string fallback)
    : path_(std::move(fallback)), leaf_(leaf) {
    struct stat file {};
    if (fd < 0 || leaf.empty() || leaf.find('/') != std::string::npos || ::fstat(fd, &file) != 0)
        return;
    // A new folder only we can change, in the system's place for them; a
    // signal that ends the run takes it and the link along, as it takes the
    // temporary files.
    platform::install_cleanup_handlers();
    const char* tmp = std::getenv("TMPDIR");
    for (const std::string& base : {std::string(tmp && *tmp ? tmp : "/tmp"), std::string("/tmp")}) {
        std::string pattern = base + "/mosaic-out-XXXXXX";
        platform::SignalsHeld held;
        if (::mkdtemp(pattern.data()) == nullptr) continue;
        folder_ = pattern;
        folder_slot_ = platform::remove_on_signal(folder_);
        break;
    }
    if (folder_.empty()) return;
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The folder made, not one put in its place meanwhile.
    struct stat folder {};
    if (folder_fd_ < 0 || ::fstat(folder_fd_, &folder) != 0 || folder.st_uid != ::geteuid() ||
        (folder.st_mode & 077) != 0) {
        if (folder_fd_ >= 0) ::close(folder_fd_);
        folder_fd_ = -1;
        platform::forget_on_signal(folder_slot_);
        folder_slot_ = -1;
        folder_.clear();
        return;
    }
    const std::string target = "/proc/self/fd/" + std::to_string(fd);
    {
        platform::SignalsHeld held;
        if (::symlinkat(target.c_str(), folder_fd_, leaf.c_str()) != 0) return;
        link_slot_ = platform::remove_on_signal(folder_ + "/" + leaf);
    }
    const std::string link = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + leaf;
    // Without /proc the link leads nowhere: the file is opened by its name.
    struct stat reached {};
    if (::stat(link.c_str(), &reached) == 0 && same_file(reached, file)) path_ = link;
}

OutputLink::OutputLink(const OpenOutput& file)
    : OutputLink(file.fd, std::filesystem::path(file.temp_path).filename(), file.temp_path) {}

OutputLink::~OutputLink() {
    platform::SignalsHeld held;
    if (folder_fd_ >= 0) {
        ::unlinkat(folder_fd_, leaf_.c_str(), 0);
        ::close(folder_fd_);
    }
    platform::forget_on_signal(link_slot_);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    platform::forget_on_signal(folder_slot_);
}

}  // namespace video
