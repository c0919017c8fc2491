#include "video/video_out.h"

#include <algorithm>

namespace video {

VideoOut::~VideoOut() {
    release();
}

bool VideoOut::open(const std::string& path, int fourcc, double fps, cv::Size size) {
    release();
    try {
        if (!writer_.open(path, cv::CAP_FFMPEG, fourcc, fps, size, true)) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    // 2 slots at least (the frame being encoded and the next), 64 at most, and
    // no more than 256 MB of frames.
    const size_t frame_bytes = static_cast<size_t>(std::max(size.area(), 1)) * 3;
    slots_.assign(std::clamp<size_t>((size_t{256} << 20) / frame_bytes, 2, 64), cv::Mat());
    head_ = queued_ = 0;
    stop_ = false;
    encoder_ = std::thread(&VideoOut::encode_loop, this);
    return true;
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
        try {
            writer_.write(slots_[slot]);
        } catch (const cv::Exception&) {
            // A frame the writer cannot store is lost; the others still go in.
        }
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
    try {
        writer_.release();
    } catch (const cv::Exception&) {
    }
}

}  // namespace video
