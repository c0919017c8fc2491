/*
 * Decodes one video stream with FFmpeg and converts to BGR just the rows that the sampling asks
 * for. open() picks the stream and decoder, grab() or seek() moves the current picture, and
 * retrieve() samples it by fetching source rows through row(). The first retrieve() fixes the
 * conversion and tries out whether rows can be converted in pairs; otherwise a picture is
 * converted whole once and kept. Both kinds of converted rows are caches of the current picture,
 * so code that changes the picture must also clear rgb_valid and pair_row. Frame numbers come from
 * timestamps after a seek and from counting while reading on.
 */
#include "frame_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/utility.hpp>

#include "sampling.h"

namespace {

// A rate with a zero part counts as 0, which the callers take as missing and replace by a fallback
// where they have one.
double r2d(AVRational r) {
    return r.num == 0 || r.den == 0 ? 0. : double(r.num) / double(r.den);
}

// Wrapping arithmetic, as the capture's own timestamps arithmetic behaves on
// unset timestamps.
int64_t wrap_sub(int64_t a, int64_t b) {
    // Done in unsigned numbers because signed overflow is undefined. AV_NOPTS_VALUE is the lowest
    // int64, so taking 1 from it wraps to the highest.
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Rates and durations below this count as missing.
constexpr double kEpsZero = 0.000025;
// grab() gives up once more than 512 foreign packets and decoding errors, counted together, have
// passed in one call.
constexpr int kMaxAttempts = 1 << 9;

}  // namespace

// Owns everything it points to except st, which belongs to ic and dies with it.
struct FrameReader::Impl {
    AVFormatContext* ic = nullptr;
    AVCodecContext* context = nullptr;
    AVStream* st = nullptr;
    int stream = -1;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    int64_t picture_pts = AV_NOPTS_VALUE;
    // Stays -1 until a frame has been decoded, then keeps that frame's number. seek() subtracts it
    // so that counting begins at 0.
    int64_t first_frame_number = -1;
    // Counts the frames already passed, so it is also the number of the frame that the next grab()
    // should give.
    int64_t frame_number = 0;

    // The conversion, fixed at the first frame retrieved, as the capture's.
    bool converter_ready = false;
    int conv_format = -1, conv_width = 0, conv_height = 0;  // frames it fits
    // Conversion works on the coded size, which can exceed the picture; the frame size is the top
    // left part that is handed out.
    int coded_width = 0, coded_height = 0;
    int frame_width = 0, frame_height = 0;
    SwsContext* whole = nullptr;
    AVFrame* rgb = nullptr;
    bool rgb_valid = false;  // holds the current picture converted whole
    // Two rows at a time, when that gives the same pixels as the whole frame.
    SwsContext* pair = nullptr;
    AVFrame* pair_rgb = nullptr;
    int64_t pair_row = -1;  // first row that pair_rgb holds
    bool rows = false;
    int chroma_shift = 0;

    // These calls accept null pointers, so an Impl whose open() stopped half way can be destroyed
    // as well.
    ~Impl() {
        sws_freeContext(pair);
        sws_freeContext(whole);
        av_frame_free(&pair_rgb);
        av_frame_free(&rgb);
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        avformat_close_input(&ic);
    }

    double fps() const {
        double f = r2d(st->avg_frame_rate);
        if (f < kEpsZero) f = 1.0 / r2d(st->time_base);
        return f;
    }
    double duration_sec() const {
        // An unset container duration is a large negative number, so it too falls below the limit
        // and the stream's own duration is used.
        double sec = double(ic->duration) / double(AV_TIME_BASE);
        if (sec < kEpsZero) sec = double(st->duration) * r2d(st->time_base);
        return sec;
    }
    int64_t total_frames() const {
        int64_t n = st->nb_frames;
        if (n == 0) n = static_cast<int64_t>(std::floor(duration_sec() * fps() + 0.5));
        return n;
    }
    int64_t to_frame_number(int64_t ts) const {
        // With a time base of 1/12800 and 25 fps, a timestamp 5120 past the start is 0.4 s, which
        // is frame 10. The added 0.5 rounds to the nearest frame.
        const double sec = double(wrap_sub(ts, st->start_time)) * r2d(st->time_base);
        return static_cast<int64_t>(fps() * sec + 0.5);
    }

    bool open(const std::string& path);
    bool grab();
    void seek(int64_t target);
    bool set_up_converter();
    bool convert_pair(int64_t y);
    const uint8_t* row(int64_t sy);
};

// Any failure returns at once without cleaning up; FrameReader::open() then drops the whole Impl,
// whose destructor frees what was opened.
bool FrameReader::Impl::open(const std::string& path) {
    // Options for the capture's demuxer and decoder would change what it
    // reads; leave such runs to the capture.
    if (std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS")) return false;
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "rtsp_flags", "prefer_tcp", 0);
    const int err = avformat_open_input(&ic, path.c_str(), nullptr, &dict);
    // Options that the demuxer did not use are handed back in the dictionary, so it must be freed
    // on success and failure alike.
    av_dict_free(&dict);
    if (err < 0 || avformat_find_stream_info(ic, nullptr) < 0) return false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters* par = ic->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // The first video stream, as the capture takes it.
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) return false;
        context = avcodec_alloc_context3(codec);
        if (!context) return false;
        context->thread_count = cv::getNumberOfCPUs();
        if (avcodec_parameters_to_context(context, par) < 0) return false;
        if (avcodec_open2(context, codec, nullptr) < 0) return false;
        stream = static_cast<int>(i);
        st = ic->streams[i];
        break;
    }
    if (!st) return false;
    // The capture turns frames that carry a rotation upright.
    if (const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
        // Full turns are accepted. An angle of -90 leaves a remainder of -90 and is refused, as is
        // the NaN that a degenerate matrix gives.
        if (!std::isfinite(angle) || std::lround(angle) % 360 != 0) return false;
    }
    picture = av_frame_alloc();
    packet = av_packet_alloc();
    return picture && packet;
}

// Frame for frame the capture's grab: which frames come, and how they are
// counted, decide which frame every cell shows.
bool FrameReader::Impl::grab() {
    // With nb_frames at 300, a grab is still tried when 300 frames have passed and refused at 301.
    if (st->nb_frames > 0 && frame_number > st->nb_frames) return false;
    picture_pts = AV_NOPTS_VALUE;
    // The decoder may still hold a finished frame from packets sent earlier; it must be taken
    // before more input is read.
    bool valid = avcodec_receive_frame(context, picture) >= 0;
    int errors = 0;
    while (!valid) {
        av_packet_unref(packet);
        int ret = av_read_frame(ic, packet);
        if (ret == AVERROR(EAGAIN)) continue;
        if (ret == AVERROR_EOF) {
            // An empty packet drains the frames the decoder still holds.
            packet->data = nullptr;
            packet->size = 0;
            packet->stream_index = stream;
        }
        // Packets of other streams, such as audio, are dropped but counted, so a long run of them
        // cannot keep the loop going for ever.
        if (packet->stream_index != stream) {
            av_packet_unref(packet);
            if (++errors > kMaxAttempts) break;
            continue;
        }
        // Once the decoder has been drained, sending it the empty packet again fails, and that is
        // how the end of the file leaves the loop.
        if (avcodec_send_packet(context, packet) < 0) break;
        ret = avcodec_receive_frame(context, picture);
        if (ret >= 0) {
            // A presentation time of 0 is treated like an unset one, and the packet's decoding
            // time is used instead.
            if (picture_pts == AV_NOPTS_VALUE)
                picture_pts = picture->pts != AV_NOPTS_VALUE && picture->pts != 0
                                  ? picture->pts
                                  : picture->pkt_dts;
            valid = true;
        } else if (ret == AVERROR(EAGAIN)) {
            // The decoder just needs more input before it can give a frame, so this is not counted
            // as an error.
            continue;
        } else if (++errors > kMaxAttempts) {
            break;
        }
    }
    if (valid) {
        ++frame_number;
        // The converted rows belong to the previous picture and must not be served for this one.
        rgb_valid = false;
        pair_row = -1;
        if (first_frame_number < 0) first_frame_number = to_frame_number(picture_pts);
    }
    return valid;
}

// The capture's seek: to a keyframe some frames before the target, backing
// off further while the first frame decoded lies past it, then forward.
void FrameReader::Impl::seek(int64_t target) {
    target = std::min(target, total_frames());
    int delta = 16;
    // The first frame has to be decoded before any jump, because its number is the origin for the
    // numbers computed below.
    if (first_frame_number < 0 && total_frames() > 1) grab();
    for (;;) {
        // For target 120 the starts tried are 104, 96 and 84, as delta grows from 16 to 24 to 36.
        const int64_t from = std::max<int64_t>(target - delta, 0);
        const double sec = double(from) / fps();
        const int64_t ts =
            wrap_add(st->start_time, static_cast<int64_t>(sec / r2d(st->time_base) + 0.5));
        if (total_frames() > 1) av_seek_frame(ic, stream, ts, AVSEEK_FLAG_BACKWARD);
        // Frames buffered from the old position would otherwise come out of the next grab.
        avcodec_flush_buffers(context);
        // Nothing has to be skipped, since the next grab gives the first frame.
        if (target <= 0) {
            frame_number = 0;
            break;
        }
        grab();
        // One grab from the start has passed the first frame, so the position is 1 without
        // consulting the timestamps.
        if (target == 1) {
            frame_number = 1;
            break;
        }
        frame_number = wrap_sub(to_frame_number(picture_pts), first_frame_number);
        // The frame just decoded must lie no later than target - 1, so that reading on can still
        // reach the target. Once the search starts from frame 0 there is nowhere earlier to go,
        // and the position is taken as it is.
        if (frame_number < 0 || frame_number > target - 1) {
            if (from == 0 || delta >= INT32_MAX / 4) break;
            delta = delta < 16 ? delta * 2 : delta * 3 / 2;
            continue;
        }
        // Landing on frame 100 for target 120 takes 19 grabs to reach frame 119. The increment
        // after the loop turns that frame's number into a count of frames passed, and the next
        // grab gives 120.
        while (frame_number < target - 1)
            if (!grab()) break;
        ++frame_number;
        break;
    }
    // From here until the next grab this holds a frame number, not a timestamp.
    picture_pts = target;
    rgb_valid = false;
    pair_row = -1;
}

// Returns false only when no conversion is possible. Once the whole-frame one is ready, a later
// return of true with `rows` unset means that pictures are converted whole.
bool FrameReader::Impl::set_up_converter() {
    // As the capture: the coded size, the first frame's pixel format.
    coded_width = context->coded_width;
    coded_height = context->coded_height;
    conv_format = picture->format;
    conv_width = picture->width;
    conv_height = picture->height;
    frame_width = st->codecpar->width;
    frame_height = st->codecpar->height;
    // retrieve() reads frame_width x frame_height pixels out of a buffer of the coded size, so the
    // frame must fit both that and the decoded picture.
    if (frame_width > coded_width || frame_height > coded_height || frame_width > conv_width ||
        frame_height > conv_height)
        return false;
    const auto format = static_cast<AVPixelFormat>(conv_format);
    // Input and output sizes are equal, so this changes the pixel format and does not resize.
    whole =
        sws_getCachedContext(whole, coded_width, coded_height, format, coded_width, coded_height,
                             AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!whole) return false;
    rgb = av_frame_alloc();
    if (!rgb) return false;
    rgb->format = AV_PIX_FMT_BGR24;
    rgb->width = coded_width;
    rgb->height = coded_height;
    if (av_frame_get_buffer(rgb, 32) != 0) return false;
    converter_ready = true;

    // Two-row conversions serve only where each pair of rows converts on its
    // own (planar YUV without alpha, chroma rows at most halved), and only if
    // they give this first frame's pixels exactly; else frames go whole.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                     AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->nb_components != 3 || d->log2_chroma_h > 1 ||
        coded_height % 2 != 0)
        return true;
    chroma_shift = d->log2_chroma_h;
    // This context sees an image two rows high, so that convert_pair() can present any even row
    // and its successor as a complete picture.
    pair = sws_getContext(coded_width, 2, format, coded_width, 2, AV_PIX_FMT_BGR24, SWS_BICUBIC,
                          nullptr, nullptr, nullptr);
    pair_rgb = av_frame_alloc();
    if (!pair || !pair_rgb) return true;
    pair_rgb->format = AV_PIX_FMT_BGR24;
    pair_rgb->width = coded_width;
    pair_rgb->height = 2;
    if (av_frame_get_buffer(pair_rgb, 32) != 0) return true;
    // The whole conversion of the first picture is the reference for the trial below, and stays
    // usable as its cached result.
    sws_scale(whole, picture->data, picture->linesize, 0, coded_height, rgb->data, rgb->linesize);
    rgb_valid = true;
    const size_t bytes = static_cast<size_t>(frame_width) * 3;
    // The inner limit covers an odd frame height, where the last pair has one visible row. Bytes
    // beyond the frame's width are not compared, as they are never handed out. One differing row
    // settles it for the life of the reader.
    for (int y = 0; y < frame_height; y += 2) {
        if (!convert_pair(y)) return true;
        for (int k = 0; k < 2 && y + k < frame_height; ++k)
            if (std::memcmp(pair_rgb->data[0] + k * pair_rgb->linesize[0],
                            rgb->data[0] + static_cast<size_t>(y + k) * rgb->linesize[0],
                            bytes) != 0)
                return true;
    }
    rows = true;
    return true;
}

// Expects y to be even. With halved chroma rows, luma row 6 goes with chroma row 3; with a shift
// of 0 it goes with chroma row 6.
bool FrameReader::Impl::convert_pair(int64_t y) {
    const uint8_t* src[4] = {};
    for (int p = 0; p < 3; ++p) {
        const int64_t r = p == 0 ? y : y >> chroma_shift;
        src[p] = picture->data[p] + r * picture->linesize[p];
    }
    // sws_scale returns the number of rows written, so anything but 2 is a failure and pair_row
    // keeps its old value.
    if (sws_scale(pair, src, picture->linesize, 0, 2, pair_rgb->data, pair_rgb->linesize) != 2)
        return false;
    pair_row = y;
    return true;
}

// The pointer is good only until the next conversion, because pair_rgb and rgb are reused.
const uint8_t* FrameReader::Impl::row(int64_t sy) {
    if (rows) {
        // Clearing the lowest bit gives the pair's first row: row 7 is the second row of pair 6.
        const int64_t y = sy & ~int64_t{1};
        if (pair_row != y) convert_pair(y);
        return pair_rgb->data[0] + (sy - y) * pair_rgb->linesize[0];
    }
    // However many rows are asked for, the picture is converted once.
    if (!rgb_valid) {
        sws_scale(whole, picture->data, picture->linesize, 0, coded_height, rgb->data,
                  rgb->linesize);
        rgb_valid = true;
    }
    return rgb->data[0] + sy * rgb->linesize[0];
}

// These are defined here because unique_ptr needs the complete Impl to destroy it, and the header
// just declares it.
FrameReader::FrameReader() = default;
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

// Replaces any earlier reader. Dropping the Impl on failure is what makes is_open() return false.
bool FrameReader::open(const std::string& path) {
    impl_ = std::make_unique<Impl>();
    if (!impl_->open(path)) impl_.reset();
    return impl_ != nullptr;
}

void FrameReader::release() {
    impl_.reset();
}

bool FrameReader::grab() {
    return impl_ && impl_->grab();
}

void FrameReader::seek(int64_t frame) {
    if (impl_) impl_->seek(frame);
}

bool FrameReader::retrieve(int w, int h, cv::Mat& out, cv::Size& size) {
    out.release();
    // data[0] is null until a frame has been decoded, for instance right after open().
    if (!impl_ || !impl_->picture->data[0]) return false;
    Impl& r = *impl_;
    if (!r.converter_ready && !r.set_up_converter()) return false;
    // A frame that the fixed conversion does not fit gives no picture.
    if (r.picture->format != r.conv_format || r.picture->width != r.conv_width ||
        r.picture->height != r.conv_height)
        return false;
    size = cv::Size(r.frame_width, r.frame_height);
    // A cell without area still counts as success: `size` is set and `out` stays empty.
    if (w < 1 || h < 1) return true;
    out.create(h, w, CV_8UC3);
    // The callback is what limits the work, since rows that the sampling skips do not reach row().
    sample_rows(
        r.frame_width, r.frame_height, w, h, [&](int64_t sy) { return r.row(sy); }, out.data,
        out.step);
    return true;
}

bool FrameReader::read(int w, int h, cv::Mat& out, cv::Size& size) {
    if (grab()) return retrieve(w, h, out, size);
    // retrieve() would have cleared this, but it is not reached when the grab fails.
    out.release();
    return false;
}

// Stays false until the first retrieve(), where the row trial runs.
bool FrameReader::converts_rows() const {
    return impl_ && impl_->rows;
}
