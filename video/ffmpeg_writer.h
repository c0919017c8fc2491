// A video file written through FFmpeg's libraries with exactly the settings
// OpenCV 4.6's FFmpeg writer gives them (codec from the fourcc and the
// container, pixel format, bit rate, key frames, time base, bicubic colour
// conversion, packets as they come), so that files stay byte for byte what
// cv::VideoWriter made, without OpenCV's video I/O module and the camera and
// GStreamer libraries it brings.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace video {

class FfmpegWriter {
  public:
    FfmpegWriter();
    ~FfmpegWriter();
    FfmpegWriter(const FfmpegWriter&) = delete;
    FfmpegWriter& operator=(const FfmpegWriter&) = delete;

    // Opens `path` (its extension chooses the container) for BGR frames of
    // `size`, cut to even numbers, with the codec of `fourcc`
    // (c1 + c2 << 8 + ...). False when the file cannot be written so.
    bool open(const std::string& path, int fourcc, double fps, cv::Size size);
    // A frame made ready for the encoder (converted to its pixel format).
    struct Converted {
        std::unique_ptr<uint8_t, void (*)(void*)> picture{nullptr, std::free};
        size_t size = 0;
        cv::Mat bgr;  // codecs that take BGR rows as they are
    };
    // Encodes one 8-bit BGR frame of the size given to open(). False when it
    // is not one, or the encoder refused it.
    bool write(const cv::Mat& bgr);
    // The two halves of write(): convert() may run on any thread, for frames
    // of any order, while write() encodes them one after another. False as
    // write() says.
    bool convert(const cv::Mat& bgr, Converted& out) const;
    bool write(const Converted& frame);
    // Drains the encoder and finishes the file. Safe to call more than once.
    void release();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace video
