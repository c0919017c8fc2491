// The output video. The writer (as OpenCV's did) cuts an odd width or
// height down to an even one for every codec; where the codec takes any size (FFV1, lossless,
// so nothing of the writer's settings shows in its pictures) the frames are
// encoded here instead, at the size asked for.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "platform/result.h"
#include "video/ffmpeg_writer.h"
#include "video/output_link.h"

namespace video {

class FrameWriter {
  public:
    FrameWriter();
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Opens the writer into `file` through its descriptor,
    // for frames of `size` with the codec of `fourcc` (four characters); what
    // the libraries print meanwhile is kept off the terminal. A Problem when
    // it cannot be opened, with the reason in the user's terms. `evened` is
    // set to the even size the frames get when the codec forces one, else to
    // `size`.
    platform::Result<void> open(const OpenOutput& file, const std::string& fourcc, double fps,
                                cv::Size size, cv::Size& evened);
    // Appends a BGR frame of the size given to open().
    void write(const cv::Mat& frame);
    // write() in two halves: prepare() converts a frame for the encoder and
    // may run on any thread, in any order; write() then appends the prepared
    // frames one after another. The file is the one write(frame) makes.
    using Prepared = FfmpegWriter::Converted;
    void prepare(const cv::Mat& frame, Prepared& out) const;
    void write(const Prepared& frame);
    // Finishes the file. Safe to call more than once.
    void release();

  private:
    struct Encoder;
    bool open_any(const std::string& path, const std::string& fourcc, double fps, cv::Size size,
                  cv::Size& evened);

    std::unique_ptr<Encoder> own_;
    FfmpegWriter writer_;
};

// Whether the codec that `fourcc` names is one this writer encodes at any
// size.
bool takes_any_size(const std::string& fourcc);

}  // namespace video
