// The output video. Frames are encoded on a thread of their own, so that the
// encoder works on earlier frames while the caller composes the next ones;
// they reach the file strictly in the order given. Failures are reported,
// never thrown.
#pragma once

#include <condition_variable>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "video/ffmpeg_writer.h"
#include "video/output_link.h"

namespace video {

class VideoOut {
  public:
    VideoOut() = default;
    ~VideoOut();
    VideoOut(const VideoOut&) = delete;
    VideoOut& operator=(const VideoOut&) = delete;

    // Opens the writer into `file` through its descriptor,
    // with the first of `codes` (four characters each) that it takes; what
    // the libraries print meanwhile is kept off the terminal. A Problem when
    // none does, with the reason for the first code, in the user's terms.
    platform::Result<void> open(const OpenOutput& file, const std::vector<std::string>& codes,
                                double fps, cv::Size size);
    // Queues a copy of `frame`: the caller may change `frame` as soon as this
    // returns. Waits while the queue is full.
    void append(const cv::Mat& frame);
    // Encodes what is queued and finishes the file. Safe to call more than once.
    void release();

  private:
    void encode_loop();

    FfmpegWriter writer_;
    // Frames waiting for the encoder. The engine delivers frames in bursts
    // (its decoders read a few frames per cell at a time), so the queue holds
    // several bursts, up to a memory bound.
    std::vector<cv::Mat> slots_;
    int head_ = 0;    // slot the encoder takes next
    int queued_ = 0;  // slots holding frames not yet encoded
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread encoder_;
};

}  // namespace video
