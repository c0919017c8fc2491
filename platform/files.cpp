#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/paths.h"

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

// What mkostemps puts in place of the six X of a temporary name: glibc
// draws them from these letters and digits.
constexpr size_t kUniqueLetters = 6;
bool is_unique_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The temporary name of an output named `leaf`: hidden, and with the
// output's extension for writers that choose the format by it.
struct TempName {
    std::string head, tail;  // around the unique letters
};
TempName temp_name_of(const std::string& leaf) {
    const size_t dot = leaf.rfind('.');
    return {"." + leaf + "-", dot == std::string::npos || dot == 0 ? "" : leaf.substr(dot)};
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Handed down through the environment, so that the single-file runs a folder
// run starts, and the helpers they start, keep to it.
constexpr char kRefuseLinks[] = "MOSAIC_REFUSE_LINKED_OUTPUTS";

bool linked_outputs_refused() {
    const char* value = std::getenv(kRefuseLinks);
    return value != nullptr && value[0] == '1';
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Problem bad_input(std::string reason) {
    return Problem{Problem::Kind::kBadInput, std::move(reason)};
}

}  // namespace

bool is_temporary_name(const std::string& leaf, const std::string& name) {
    const TempName t = temp_name_of(leaf);
    if (name.size() != t.head.size() + kUniqueLetters + t.tail.size()) return false;
    if (name.compare(0, t.head.size(), t.head) != 0) return false;
    if (name.compare(t.head.size() + kUniqueLetters, t.tail.size(), t.tail) != 0) return false;
    const auto unique = name.begin() + static_cast<std::ptrdiff_t>(t.head.size());
    return std::all_of(unique, unique + kUniqueLetters, is_unique_letter);
}

Result<std::vector<std::string>> remove_leftover_temporaries(const std::string& path) {
    const fs::path output(path);
    const std::string leaf = output.filename().string();
    const std::string folder = output.has_parent_path() ? output.parent_path().string() : ".";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return io_problem(errno, folder);
    std::vector<std::string> removed;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!is_temporary_name(leaf, e->d_name)) continue;
        // Only a file that mkostemps could have made: never a link or a folder.
        const std::string name = (fs::path(folder) / e->d_name).string();
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(name.c_str()) != 0) {
            if (errno == ENOENT) continue;
            return io_problem(errno, name);
        }
        removed.push_back(name);
    }
    return removed;
}

void refuse_linked_outputs() {
    ::setenv(kRefuseLinks, "1", 1);
}

std::optional<std::string> not_a_file(const std::string& path) {
    const std::optional<std::string> kind = special_file_kind(path);
    if (!kind) return std::nullopt;
    std::string why = path + " is " + *kind;
    if (*kind != "not a regular file") why += ", not a file";
    std::error_code ec;
    if (is_link(path)) {
        const fs::path target = fs::read_symlink(path, ec);
        if (!ec) why += " (a link to " + target.string() + ")";
    }
    return why;
}

Result<int> create_new_file(const std::string& path) {
    if (path.empty()) return io_problem(ENOENT, path);
    // O_EXCL fails on any name that is taken, a link included; only a
    // regular file is cleared out of the way, and then the create is tried
    // again, in case another took the name meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return io_problem(errno, path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) return bad_input(path + " is a symbolic link, not a file");
        if (!S_ISREG(st.st_mode)) return bad_input(not_a_file(path).value_or(path));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_problem(errno, path);
    }
    return io_problem(EEXIST, path);
}

Result<void> write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return Problem{Problem::Kind::kIo, std::strerror(err), err};
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<AtomicFile> AtomicFile::create(const std::string& path) {
    AtomicFile file(path);
    if (Result<void> opened = file.open(); !opened) return opened.problem();
    return file;
}

Result<void> AtomicFile::open() {
    const std::string& path = path_;
    if (path.empty() || path.find('\0') != std::string::npos) return bad_input("the name is empty");
    const bool linked = is_link(path);
    if (linked && linked_outputs_refused()) return bad_input("the output is a symbolic link");
    // A rename would put a file in the place of a device (or a FIFO, ...),
    // even of one in /dev: never replace what is not a file.
    if (auto why = not_a_file(path)) return bad_input(std::move(*why));
    std::error_code ec;
    if (linked) {
        // Replacing a link would cut it; replace the file it points to instead.
        target_ = fs::weakly_canonical(path, ec).string();
        if (ec) return io_problem(ec.value(), path);
    }
    const fs::path target(target_);
    if (!target.has_filename()) return bad_input(path + " is a folder");
    const TempName name = temp_name_of(target.filename().string());
    std::string pattern =
        (target.parent_path() / (name.head + std::string(kUniqueLetters, 'X') + name.tail))
            .string();
    // The handlers must be in place before the file exists: holding the
    // signals holds them off this thread only, and a signal that another
    // thread (a decoder's) takes while the default action still stands would
    // end the run with the file left behind.
    install_cleanup_handlers();
    {
        SignalsHeld held;
        fd_ = ::mkostemps(pattern.data(), static_cast<int>(name.tail.size()), O_CLOEXEC);
        if (fd_ >= 0) {
            temp_ = pattern;
            slot_ = remove_on_signal(temp_);
        }
    }
    if (fd_ < 0) return io_problem(errno, target_);
    ::fchmod(fd_, mode_for(target_));
    return {};
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        drop();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
        fd_ = std::exchange(other.fd_, -1);
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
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

Result<void> AtomicFile::write(const void* data, std::size_t size) {
    if (const Result<void> written = write_all(fd_, data, size); !written)
        return io_problem(written.problem().err, target_);
    return {};
}

Result<void> AtomicFile::commit() {
    if (temp_.empty()) return bad_input("nothing was written");
    if (::fsync(fd_) != 0) return io_problem(errno, target_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return io_problem(errno, target_);
    // What stands at the name may have changed since the start.
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISLNK(st.st_mode) && linked_outputs_refused())
            return bad_input("the output is a symbolic link");
        if (!S_ISLNK(st.st_mode)) return bad_input(not_a_file(target_).value_or(target_));
    }
    SignalsHeld held;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return io_problem(errno, target_);
    forget_on_signal(slot_);
    temp_.clear();
    return {};
}

ScratchFiles::~ScratchFiles() {
    remove_all();
}

Result<void> ScratchFiles::create(const std::string& path) {
    if (path.empty()) return io_problem(ENOENT, path);
    install_cleanup_handlers();  // before the file exists, as for AtomicFile
    SignalsHeld held;
    const Result<int> fd = create_new_file(path);
    if (!fd) return fd.problem();
    ::close(fd.value());
    for (const Entry& e : entries_)
        if (e.path == path) return {};
    entries_.push_back({path, remove_on_signal(path)});
    return {};
}

Result<void> ScratchFiles::write(const std::string& path, const void* data, std::size_t size) {
    // Never opened again by its name: what stands there now may not be ours.
    Result<int> created{-1};
    {
        SignalsHeld held;
        created = create_new_file(path);
    }
    if (!created) return created.problem();
    const int fd = created.value();
    const Result<void> written = write_all(fd, data, size);
    int err = written ? 0 : written.problem().err;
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
