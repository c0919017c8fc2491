/*
 * Writes the list through one owned stdio stream and remembers failure in ok_, so a caller can go
 * by close() alone. create() must come first.
 */
#include "tools/mosaicloop/frame_list.h"

#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/files.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kLineEnd[] = "\r\n";

}  // namespace

bool can_list(const std::string& name) {
    return name.find_first_of("\r\n") == std::string::npos;
}

platform::Result<void> FrameList::create(const std::string& path) {
    file_.reset();
    ok_ = false;
    const platform::Result<int> fd = platform::create_new_file(path);
    if (!fd) return fd.problem();
    file_.reset(::fdopen(fd.value(), "wb"));
    if (!file_) {
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        ::close(fd.value());
        return platform::io_problem(err, path);
    }
    ok_ = std::fputs(kByteOrderMark, file_.get()) >= 0;
    if (ok_) return {};
    return platform::io_problem(errno, path);
}

bool FrameList::add(const std::string& name) {
    // A refused name also marks the list as failed, so close() returns false later.
    if (!file_ || !can_list(name)) return ok_ = false;
    if (std::fwrite(name.data(), 1, name.size(), file_.get()) != name.size() ||
        std::fputs(kLineEnd, file_.get()) < 0)
        ok_ = false;
    return ok_;
}

bool FrameList::close() {
    if (!file_) return false;
    // release() keeps the Closer from closing the stream twice. fclose writes out the buffer, so a
    // full disk may show only here.
    const bool closed = std::fclose(file_.release()) == 0;
    return ok_ && closed;
}
