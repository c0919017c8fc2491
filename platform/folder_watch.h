// The kernel's notifications (inotify) of what changes in a tree of folders:
// files written and closed, moved in or out, created or deleted, and folders
// that appear, each watched as soon as it is seen.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

class FolderWatch {
  public:
    // A kIo Problem with the errno when the kernel gives no instance (the
    // per-user limit of instances, no inotify at all).
    static Result<FolderWatch> open();
    ~FolderWatch();
    FolderWatch(FolderWatch&& other) noexcept;
    FolderWatch& operator=(FolderWatch&& other) noexcept;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Readable when events are queued (for poll).
    int fd() const { return fd_; }

    // Watches `root` and every folder below it, links to folders not
    // followed, leaving out each folder for which `skip(path)` is true (and
    // all it holds). A folder watched already keeps its watch under the new
    // path. Returns the folders that could not be watched, with why (the
    // first one only: most often the limit fs.inotify.max_user_watches).
    struct Missed {
        int folders = 0;
        std::string first_reason;
    };
    Missed add_tree(const std::string& root, const std::function<bool(const std::string&)>& skip);

    struct Event {
        enum class Kind {
            kFile,           // a file was written and closed, created or its times changed
            kMovedIn,        // a file was moved in or renamed: whole, as renames are
            kGone,           // a file was deleted or moved away
            kFolder,         // a folder was made: watch it and look into it
            kFolderMovedIn,  // a folder was moved in or renamed: the same, its files whole
            kFolderGone,     // a folder was moved away: everything below it is gone
            kRescan,         // events were lost (the queue overflowed) or the root moved
        };
        Kind kind;
        std::string path;  // the file or folder, "root/..." (empty for kRescan)
    };
    // The events queued now, without waiting; empty when there are none.
    std::vector<Event> read();

    // How many folders are watched.
    size_t watched() const { return paths_.size(); }

  private:
    explicit FolderWatch(int fd) : fd_(fd) {}
    void forget_below(const std::string& folder);

    int fd_ = -1;
    int root_wd_ = -1;                  // the first folder watched: the top of the tree
    std::map<int, std::string> paths_;  // watch descriptor -> folder
};

}  // namespace platform
