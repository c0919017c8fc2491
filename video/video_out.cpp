#include "video/video_out.h"

#include <algorithm>

#include "platform/terminal.h"
#include "video/codec.h"
#include "video/ffmpeg_log.h"
#include "video/media_reasons.h"
#include "video/output_link.h"

namespace video {

VideoOut::~VideoOut() {
    release();
}

platform::Result<void> VideoOut::open(const OpenOutput& file, const std::vector<std::string>& codes,
                                      double fps, cv::Size size) {
    bool opened = false;
    std::string said;
    {
        const OutputLink link(file);
        platform::CaughtStderr caught;
        for (const std::string& code : codes) {
            release();
            opened = writer_.open(link.path(), fourcc_value(code), fps, size);
            if (opened) break;
        }
        said = caught.release();
    }
    if (!opened) {
        // The library's own words where it logged them, else what it printed.
        const std::string library = take_library_message();
        return platform::Problem{
            platform::Problem::Kind::kLibrary,
            writer_problem(file.path, codes.empty() ? std::string() : codes.front(),
                           library.empty() ? said : library)};
    }
    // 2 slots at least (the frame being encoded and the next), 64 at most, and
    // no more than 256 MB of frames.
    const size_t frame_bytes = static_cast<size_t>(std::max(size.area(), 1)) * 3;
    slots_.assign(std::clamp<size_t>((size_t{256} << 20) / frame_bytes, 2, 64), cv::Mat());
    head_ = queued_ = 0;
    stop_ = false;
    encoder_ = std::thread(&VideoOut::encode_loop, this);
    return {};
}

void VideoOut::append(const cv::Mat& frame) {
    if (!encoder_.joinable()) return;
    int slot;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_ < static_cast<int>(slots_.size()); });
        slot = (head_ + queued_) % static_cast<int>(slots_.size());
    }
    // The encoder does not touch a free slot, so the copy needs no lock.
    frame.copyTo(slots_[slot]);
    {
        std::lock_guard lock(mutex_);
        ++queued_;
    }
    changed_.notify_all();
}

void VideoOut::encode_loop() {
    for (;;) {
        int slot;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return queued_ > 0 || stop_; });
            if (queued_ == 0) return;
            slot = head_;
        }
        // A frame the writer cannot store is lost; the others still go in.
        writer_.write(slots_[slot]);
        {
            std::lock_guard lock(mutex_);
            head_ = (head_ + 1) % static_cast<int>(slots_.size());
            --queued_;
        }
        changed_.notify_all();
    }
}

void VideoOut::release() {
    if (encoder_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        encoder_.join();
    }
    writer_.release();
}

}  // namespace video
