// The output video: an OpenCV writer that reports failure instead of throwing.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

class VideoOut {
  public:
    VideoOut() = default;
    ~VideoOut();
    VideoOut(const VideoOut&) = delete;
    VideoOut& operator=(const VideoOut&) = delete;

    // False when the writer cannot be opened (codec not offered, bad path, ...).
    bool open(const std::string& path, int fourcc, double fps, cv::Size size);
    // Appends a copy of `frame`; frames are stored strictly in the order given.
    void append(const cv::Mat& frame);
    // Finishes the file. Safe to call more than once.
    void release();

  private:
    cv::VideoWriter writer_;
};
