// The output video. Frames are encoded on a thread of their own, so that the
// encoder works on frame t while the caller composes frame t + 1; they reach
// the file strictly in the order given. Failures are reported, never thrown.
#pragma once

#include <condition_variable>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>

class VideoOut {
  public:
    VideoOut() = default;
    ~VideoOut();
    VideoOut(const VideoOut&) = delete;
    VideoOut& operator=(const VideoOut&) = delete;

    // False when the writer cannot be opened (codec not offered, bad path, ...).
    bool open(const std::string& path, int fourcc, double fps, cv::Size size);
    // Queues a copy of `frame`: the caller may change `frame` as soon as this
    // returns. Waits while the encoder is two frames behind.
    void append(const cv::Mat& frame);
    // Encodes what is queued and finishes the file. Safe to call more than once.
    void release();

  private:
    void encode_loop();

    static constexpr int kSlots = 2;  // the frame being encoded and the next one
    cv::VideoWriter writer_;
    cv::Mat slots_[kSlots];
    int head_ = 0;    // slot the encoder takes next
    int queued_ = 0;  // slots holding frames not yet encoded
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread encoder_;
};
