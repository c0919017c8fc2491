// The output video. OpenCV's writer cuts an odd width or height down to an
// even one for every codec; where the codec takes any size (FFV1, lossless,
// so nothing of the writer's settings shows in its pictures) the frames are
// encoded here instead, at the size asked for.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace tweenix {

class FrameWriter {
  public:
    FrameWriter();
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Opens `path` for frames of `size` with the codec of `fourcc` (four
    // characters). False when the writer cannot be opened. `evened` is set
    // to the even size the frames get when the codec forces one, else to
    // `size`.
    bool open(const std::string& path, const std::string& fourcc, double fps, cv::Size size,
              cv::Size& evened);
    // Appends a BGR frame of the size given to open().
    void write(const cv::Mat& frame);
    // Finishes the file. Safe to call more than once.
    void release();

  private:
    struct Encoder;
    std::unique_ptr<Encoder> own_;
    cv::VideoWriter writer_;
};

// Whether the codec that `fourcc` names is one this writer encodes at any
// size.
bool takes_any_size(const std::string& fourcc);

}  // namespace tweenix
