// Decoded pictures to BGR as a player shows their colours: the matrix and
// range their tags say, from their full depth, and PQ or HLG pictures
// tone-mapped to SDR. One converter serves one decoder; it is fixed at the
// first picture it converts (format, size and tags), as the stream is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "video/geometry.h"

struct AVFrame;
struct AVStream;

namespace video {

class Converter {
  public:
    Converter();
    ~Converter();
    Converter(Converter&&) noexcept;
    Converter& operator=(Converter&&) noexcept;

    // Fixes the conversion at `first`, a picture as decoded. `coded_width` and
    // `coded_height`: the decoder's coded size; `stored`: the stream's size
    // (the picture inside); `st`: the stream, for HDR metadata kept in the
    // container. False when such pictures cannot be converted.
    bool set_up(const AVFrame* first, int coded_width, int coded_height, Size stored,
                const AVStream* st);
    bool ready() const;
    // Whether `f` has the format and size the conversion was fixed for.
    bool fits(const AVFrame* f) const;
    // A new current picture: what was converted of the last one is stale.
    void forget();

    // The picture `f` as displayed with orientation `o`, sampled to w x h by
    // nearest pixels into BGR rows at `dst` (`step` bytes apart), converting
    // only what is sampled. False when the colour pipeline fails.
    bool sample(const AVFrame* f, const Orientation& o, int w, int h, uint8_t* dst, size_t step);
    // The picture `f` whole, turned as `o` says.
    bool picture(const AVFrame* f, const Orientation& o, cv::Mat& out);

    // Whether sampled rows are converted on their own (else whole frames).
    bool converts_rows() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace video
