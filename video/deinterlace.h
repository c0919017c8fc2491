// Pictures stored as two fields woven together (TV recordings, DVDs,
// camcorders), made whole as a player shows them: FFmpeg's bwdif, one picture
// per frame at the moment of its first field. Progressive pictures never
// come here.
#pragma once

#include <cstdint>
#include <memory>

struct AVFrame;

namespace video {

class Deinterlacer {
  public:
    // `stream_field_order`: the stream's AVFieldOrder, which counts for
    // pictures of a codec whose decoder does not mark them (`codec_id`).
    // `threads`: the filter's threads.
    Deinterlacer(int stream_field_order, int codec_id, int threads);
    ~Deinterlacer();
    Deinterlacer(Deinterlacer&&) noexcept;
    Deinterlacer& operator=(Deinterlacer&&) noexcept;

    // Whether `f` holds two fields: as the decoder marks it, else as the
    // stream's field order says.
    bool interlaced(const AVFrame* f) const;

    // `cur` made whole. `prev` and `next`: the pictures decoded just before
    // and after it (null: none, after a seek or at the end). Without `prev`
    // (the first picture after a seek, a keyframe decoded alone), the
    // filter's start-of-stream handling makes the other field from this one's
    // lines alone; without `next`, its end-of-stream handling. `serial` numbers `cur` in decoding
    // order, its neighbours being serial - 1 and serial + 1: reading on, each picture is filtered
    // once. `columns` x `rows`: what the result's buffer must hold (the
    // decoder's coded size, which conversions read). Owned here, valid until
    // the next call; null when the filter cannot take the picture.
    const AVFrame* picture(const AVFrame* prev, const AVFrame* cur, const AVFrame* next,
                           int64_t serial, int columns, int rows);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace video
