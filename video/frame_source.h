// One decoder of a video file that answers "what does a player show at this
// time": every program reads its pictures through it, so that rotation, pixel
// aspect and timing are decided in one place.
//
// Frame f means the source at time f / fps, where fps is the rate the file
// reports and time 0 is its first frame. The picture shown at f is the last
// frame whose timestamp, counted in frames and rounded to the nearest, is not
// after f. On a constant-rate file with regular timestamps that is frame f
// itself; on a variable-rate file frames repeat or are skipped as a player
// would; a frame lost in the middle leaves the one before it on screen. Before
// the first frame, and after the last one of a file that ends early (cut off,
// or failing to decode), nothing is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "video/geometry.h"

namespace video {

// Reading on up to this many frames is cheaper than a seek, which decodes
// from the keyframe before the target (often a whole GOP): a decoder without
// an index that tells where the keyframes are reads on that far, and plans
// give one decoder targets that lie that close.
constexpr int64_t kForwardLimit = 128;

// Frame threads beyond this buy nothing: each holds pictures of its own,
// and every seek waits for all of them to be filled before the first
// picture comes (the decoders' own automatic choice stops here too).
constexpr int kMaxDecodeThreads = 16;

// How many frames an index's times may run ahead of the times the frames are
// shown at (frames reordered for decoding).
constexpr int64_t kIndexLag = 4;

struct Facts {
    Size stored;   // the frame as coded (the stream's width and height)
    Size turned;   // as turned for display
    Size display;  // as turned and stretched by the pixel aspect: the shape a player shows
    Orientation orientation;
    int sar_num = 1, sar_den = 1;  // pixel aspect, 1:1 when the file gives none
    double fps = 0;  // the pictures' rate (see picture_rate()), else 1 / the time base
    // The stored count, else duration x fps rounded (may be 0 or negative
    // when the file gives neither); where that may be far from the pictures
    // (no count of the stream's own, one that its duration contradicts, no
    // rate), the frames up to where the last picture ends.
    int64_t frame_count = 0;
    double duration = 0;            // seconds, as the file reports it (0: unknown)
    int dolby_vision_profile = -1;  // from the stream's configuration record (-1: none)
    // Pictures come as two fields woven together (so far as decoded): each
    // one marked so is shown deinterlaced.
    bool interlaced = false;
    // Timestamp of the first frame, in the stream's time base (internal; kept
    // so that further decoders of the same file need not decode it again).
    int64_t first_pts = INT64_MIN;
};

class FrameSource {
  public:
    FrameSource();
    ~FrameSource();
    FrameSource(FrameSource&&) noexcept;
    FrameSource& operator=(FrameSource&&) noexcept;

    // Opens the first video stream of `path`. A Problem when it cannot be
    // read, with the reason ("no such file", "not a media file", "no video
    // stream", ...). `known`: the facts another decoder found for this file,
    // which saves reading its first frame again. `threads`: decoding threads
    // (0: the run's thread budget, up to 16; 1 pays where several decoders run at once anyway).
    platform::Result<void> open(const std::string& path, const Facts* known = nullptr,
                                int threads = 0);
    bool is_open() const { return impl_ != nullptr; }
    void release();

    // Valid while open.
    const Facts& facts() const;

    // Makes the picture shown at frame f current, reading on from the current
    // position, or seeking when f lies behind it or past the next keyframe.
    // False when nothing is shown at f (then there is no current picture).
    // `next`: the frame the caller will ask for after f (INT64_MAX: none
    // soon), so that frames in between which nothing refers to need not be
    // decoded. Only a hint: asking for another frame is still right, if slower.
    bool show(int64_t f, int64_t next = -1);

    // Makes current a picture shown somewhere in frames [lo, hi], one that is
    // cheap to decode: the keyframe inside that a seek to hi lands on, else
    // frame lo. Which one depends only on the file, never on where the
    // decoder was. current() tells which. False when nothing is shown there.
    bool show_in(int64_t lo, int64_t hi, int64_t next = -1);

    // Keyframes only: seeks to the keyframe shown at about frame k (as the
    // index or a pass over the packets tells, a few frames off at most) and
    // decodes that keyframe alone, every other packet skipped. current()
    // then tells the picture's own time, which is what counts: an index of
    // decoding times or an open GOP may put it a few frames from k, and a
    // demuxer that lands elsewhere gives another keyframe. False when no
    // keyframe picture comes from there.
    bool show_keyframe(int64_t k);

    // The keyframes that the file's own index listed when first asked, as
    // sorted frame numbers: where they are shown as near as the index tells
    // (one of decoding times may still be off by a frame or two). Empty when
    // the file keeps no index of its own. For planning only, like
    // keyframe_numbers(), but without a pass over the file.
    const std::vector<int64_t>& indexed_keyframes();

    // Whether indexed_keyframes() comes from an index the file keeps, one
    // that lists its keyframes to the end (else a pass over the packets,
    // keyframe_numbers(), finds them).
    bool keyframes_indexed();

    // The frame number of the current picture's own timestamp (-1: none).
    int64_t current() const;

    // How far the decoder has read: the number of the last picture it
    // decoded (-1 when it has not read since it was opened, or knows
    // none). A show() of a frame a little past it reads on from there.
    int64_t position() const;

    // The decoding threads it was opened with (0 when closed).
    int threads() const;

    // The current picture, as displayed (turned, not stretched), sampled to
    // w x h by nearest pixels into BGR rows at `dst` (`step` bytes apart):
    // the pixel (x * W / w, y * H / h) of the W x H turned picture. Only the
    // rows that are sampled are converted. False when there is no current
    // picture or it cannot be converted.
    bool sample(int w, int h, uint8_t* dst, size_t step);

    // The current picture whole, turned, BGR.
    bool picture(cv::Mat& out);

    // Why not one picture of the stream decodes ("no picture could be
    // decoded: invalid data in the VP9 stream"), when open() read it from the
    // start to the end without one; nothing otherwise, and for a decoder
    // given another's facts, which reads no picture in open().
    std::optional<std::string> no_picture() const;

    // Whether sampled rows are converted on their own (else whole frames).
    bool converts_rows() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Pictures that all decoders have decoded so far (for measuring).
int64_t pictures_decoded();

// Frame numbers of the video stream's keyframes, from its packets without
// decoding them. Empty when the file cannot be read that way. For planning
// only: which picture is shown never depends on it.
std::vector<int64_t> keyframe_numbers(const std::string& path);

}  // namespace video
