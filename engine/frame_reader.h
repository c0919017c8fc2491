// A decoder for video walls that hands out a frame already sampled to cell
// size. It positions and counts frames exactly as the engine's OpenCV captures
// do (same seek, same frame numbering), and its pixels are those of the
// capture's BGR conversion; but only the source rows that the sampling picks
// are converted. On a small cell of a 1080p source that saves most of the
// conversion and the copy of every full frame, a third of the reading time.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

class FrameReader {
  public:
    FrameReader();
    ~FrameReader();
    FrameReader(FrameReader&&) noexcept;
    FrameReader& operator=(FrameReader&&) noexcept;

    // False when the file cannot be read this way, for instance when the
    // capture would rotate its frames; then a capture must read it.
    bool open(const std::string& path);
    bool is_open() const { return impl_ != nullptr; }
    void release();

    // As the capture's grab() and set(CAP_PROP_POS_FRAMES, frame).
    bool grab();
    void seek(int64_t frame);

    // The frame last grabbed, sampled to w x h into `out` (BGR), with the
    // frame's own size in `size`. False, and `out` empty, when there is none.
    bool retrieve(int w, int h, cv::Mat& out, cv::Size& size);

    // As the capture's read(): grab() then retrieve().
    bool read(int w, int h, cv::Mat& out, cv::Size& size);

    // Whether the sampled rows are converted on their own (false: each frame
    // is converted whole, when that alone matches the capture's pixels).
    bool converts_rows() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
