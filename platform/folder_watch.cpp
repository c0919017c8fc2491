/*
 * Keeps one inotify watch per folder and a map from watch descriptor to path, because the kernel
 * reports only a descriptor and a bare name. add_tree fills the map, read() turns raw events into
 * full paths through it, and forget_below drops entries whose paths no longer hold. New folders
 * are only reported by read(): the caller passes them to add_tree to have them watched.
 */
#include "platform/folder_watch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/error.h"

namespace platform {
namespace {

// No IN_MODIFY: a copy would queue an event per write, and a file is looked
// at again when it is closed or its settle time is up anyway.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

// Non-blocking, so that read() returns at once when nothing is queued.
Result<FolderWatch> FolderWatch::open() {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Problem{Problem::Kind::kIo, std::strerror(errno), errno};
    return FolderWatch(fd);
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) close(fd_);
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept
    : fd_(other.fd_), root_wd_(other.root_wd_), paths_(std::move(other.paths_)) {
    // The -1 keeps the moved-from object's destructor from closing the descriptor that now belongs
    // here.
    other.fd_ = -1;
}

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        root_wd_ = other.root_wd_;
        paths_ = std::move(other.paths_);
        other.fd_ = -1;
    }
    return *this;
}

FolderWatch::Missed FolderWatch::add_tree(const std::string& root,
                                          const std::function<bool(const std::string&)>& skip) {
    Missed missed;
    // Folders still to look into: a list, not recursion, so that a deep tree
    // cannot use up the stack.
    std::vector<std::string> todo = {root};
    while (!todo.empty()) {
        const std::string dir = std::move(todo.back());
        todo.pop_back();
        // Watched before it is read, so that nothing made in it meanwhile is missed.
        const int wd = inotify_add_watch(fd_, dir.c_str(), kMask | IN_DONT_FOLLOW);
        // A folder that vanished or was replaced by something else since it was listed is no
        // failure and is not counted. For the others, the post-increment lets only the first one
        // set the reason.
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR && missed.folders++ == 0)
                missed.first_reason = describe_errno(errno, dir);
            continue;
        }
        // The kernel returns the same descriptor for a folder it already watches, so this
        // overwrites the old path instead of adding an entry.
        paths_[wd] = dir;
        if (root_wd_ < 0) root_wd_ = wd;
        std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
        if (!d) continue;
        while (const dirent* e = readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string path = dir + "/" + e->d_name;
            bool folder = e->d_type == DT_DIR;
            // Some file systems do not fill in d_type, so the type must be looked up; lstat keeps
            // a link to a folder from counting as one.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder && !skip(path)) todo.push_back(path);
        }
    }
    return missed;
}

void FolderWatch::forget_below(const std::string& folder) {
    // The slash confines the match to real descendants: forgetting "in/a" drops "in/a" and
    // "in/a/x" but keeps "in/ab".
    const std::string prefix = folder + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (it->second == folder || it->second.compare(0, prefix.size(), prefix) == 0) {
            // Removing a watch makes the kernel queue an IN_IGNORED for it; read() finds no path
            // for that descriptor and passes over it.
            inotify_rm_watch(fd_, it->first);
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<FolderWatch::Event> FolderWatch::read() {
    std::vector<Event> events;
    alignas(inotify_event) char buf[64 * 1024];
    // Takes at most one buffer of whole events; what does not fit stays queued and keeps the
    // descriptor readable.
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return events;
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Events vary in length, as the padded name follows the header. Stepping on before
        // handling the event lets every continue below move to the next one.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // Must come before the lookup: an overflow event carries descriptor -1, which is not in
        // the map, and would be dropped as forgotten.
        if (e->mask & IN_Q_OVERFLOW) {
            events.push_back({Event::Kind::kRescan, {}});
            continue;
        }
        const auto it = paths_.find(e->wd);
        if (it == paths_.end()) continue;  // a watch already forgotten
        // The kernel has already removed this watch, for instance because the folder was deleted,
        // so only the map entry is left to drop.
        if (e->mask & IN_IGNORED) {
            paths_.erase(it);
            continue;
        }
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // A folder below is told by its parent (IN_MOVED_FROM, IN_DELETE);
            // only the top of the tree has no parent watched.
            if (it->first == root_wd_) events.push_back({Event::Kind::kRescan, {}});
            continue;
        }
        // An event without a name concerns the watched folder itself, such as a change of its
        // attributes, not an entry in it.
        if (e->len == 0) continue;
        const std::string path = it->second + "/" + e->name;
        if (e->mask & IN_ISDIR) {
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                events.push_back(
                    {e->mask & IN_MOVED_TO ? Event::Kind::kFolderMovedIn : Event::Kind::kFolder,
                     path});
            } else if (e->mask & IN_MOVED_FROM) {
                // A watch follows its folder when it moves, so keeping it would report later
                // events under the old path. After a rename inside the tree, the IN_MOVED_TO that
                // follows reports the new path.
                forget_below(path);
                events.push_back({Event::Kind::kFolderGone, path});
            }
            continue;
        }
        // What is left for kFile after these two tests is IN_CREATE, IN_CLOSE_WRITE and IN_ATTRIB.
        if (e->mask & (IN_DELETE | IN_MOVED_FROM))
            events.push_back({Event::Kind::kGone, path});
        else if (e->mask & IN_MOVED_TO)
            events.push_back({Event::Kind::kMovedIn, path});
        else
            events.push_back({Event::Kind::kFile, path});
    }
    return events;
}

}  // namespace platform
