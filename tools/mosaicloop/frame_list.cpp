#include "tools/mosaicloop/frame_list.h"

#include <cerrno>

#include "platform/error.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kLineEnd[] = "\r\n";

}  // namespace

bool can_list(const std::string& name) {
    return name.find_first_of("\r\n") == std::string::npos;
}

platform::Result<void> FrameList::create(const std::string& path) {
    file_.reset(std::fopen(path.c_str(), "wb"));
    ok_ = file_ != nullptr && std::fputs(kByteOrderMark, file_.get()) >= 0;
    if (ok_) return {};
    return platform::io_problem(errno, path);
}

bool FrameList::add(const std::string& name) {
    if (!file_ || !can_list(name)) return ok_ = false;
    if (std::fwrite(name.data(), 1, name.size(), file_.get()) != name.size() ||
        std::fputs(kLineEnd, file_.get()) < 0)
        ok_ = false;
    return ok_;
}

bool FrameList::close() {
    if (!file_) return false;
    const bool closed = std::fclose(file_.release()) == 0;
    return ok_ && closed;
}
