/*
 * Writes BGR frames to a video file along one of two routes, picked when the file is opened. A
 * picture with an odd side goes to the FFV1 encoder here if the codec allows it; otherwise the
 * frames go to `writer_`. From then on a non-null `own_` is the sole sign of the route, and both
 * forms of write(), prepare() and release() branch on it. Frames belong between open() and
 * release(), which flushes the encoder and completes the file.
 */
#include "video/frame_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cctype>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "platform/terminal.h"
#include "video/codec.h"
#include "video/ffmpeg_log.h"
#include "video/media_reasons.h"
#include "video/output_link.h"

namespace video {
namespace {

// Tries the code as written, then in upper case, each against the AVI and MOV tag tables. Four
// characters are required because MKTAG reads code[0] to code[3]; longer codes are cut.
AVCodecID codec_of(const std::string& fourcc) {
    if (fourcc.size() < 4) return AV_CODEC_ID_NONE;
    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), avformat_get_mov_video_tags(),
                                      nullptr};
    std::string upper = fourcc.substr(0, 4);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& code : {fourcc.substr(0, 4), upper}) {
        const unsigned tag = MKTAG(code[0], code[1], code[2], code[3]);
        const AVCodecID id = av_codec_get_id(tags, tag);
        if (id != AV_CODEC_ID_NONE) return id;
    }
    return AV_CODEC_ID_NONE;
}

// The frame rate as OpenCV's writer gives it to the encoder: a whole number
// over a power of ten, within a thousandth.
AVRational time_base_of(double fps) {
    int rate = static_cast<int>(fps + 0.5), base = 1;
    // For 29.97, 30/1 and 300/10 are both 0.03 off, then 2997/100 fits. The cap on `base` ends the
    // search for rates that never come close enough.
    while (std::fabs(static_cast<double>(rate) / base - fps) > 0.001 && base < 1000000) {
        base *= 10;
        rate = static_cast<int>(fps * base + 0.5);
    }
    // Turned over, since a time base is seconds per frame: 29.97 fps gives 100/2997.
    return AVRational{base, rate};
}

}  // namespace

bool takes_any_size(const std::string& fourcc) {
    return codec_of(fourcc) == AV_CODEC_ID_FFV1;
}

struct FrameWriter::Encoder {
    AVFormatContext* oc = nullptr;
    AVCodecContext* ctx = nullptr;
    AVStream* st = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int64_t next_pts = 0;
    bool header_written = false;

    // Also cleans up after an open() that failed halfway, as the free functions accept null. `pb`
    // is closed while `oc` still holds it; `st` belongs to `oc` and goes with it.
    ~Encoder() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        if (oc) {
            if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }

    bool open(const std::string& path, AVCodecID id, double fps, cv::Size size) {
        const AVCodec* codec = avcodec_find_encoder(id);
        if (!codec || avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0)
            return false;
        if (avformat_query_codec(oc->oformat, id, FF_COMPLIANCE_NORMAL) != 1) return false;
        st = avformat_new_stream(oc, nullptr);
        ctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!st || !ctx || !frame || !pkt) return false;
        ctx->width = size.width;
        ctx->height = size.height;
        // As OpenCV's writer makes FFV1: 32-bit BGR, a keyframe every 12 frames.
        ctx->pix_fmt = AV_PIX_FMT_RGB32;
        ctx->time_base = time_base_of(fps);
        ctx->gop_size = 12;
        // Must be set before avcodec_open2(): the encoder then puts its headers in the extradata,
        // which the next step copies to the stream.
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
        if (avcodec_parameters_from_context(st->codecpar, ctx) < 0) return false;
        st->time_base = ctx->time_base;
        st->avg_frame_rate = av_inv_q(ctx->time_base);
        frame->format = ctx->pix_fmt;
        frame->width = size.width;
        frame->height = size.height;
        if (av_frame_get_buffer(frame, 0) < 0) return false;
        if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
        header_written = avformat_write_header(oc, nullptr) >= 0;
        return header_written;
    }

    void drain() {
        while (avcodec_receive_packet(ctx, pkt) >= 0) {
            // Writing the header may change the stream's time base. With 1/25 here and 1/1000
            // there, pts 3 becomes 120.
            av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
            pkt->stream_index = st->index;
            av_interleaved_write_frame(oc, pkt);  // a lost packet shows in the count
        }
    }

    void write(const cv::Mat& bgr) {
        // The encoder may still hold the last picture's buffer. This can move the data to a new
        // one, so it comes before `out` takes the pointer.
        if (av_frame_make_writable(frame) < 0) return;
        cv::Mat out(frame->height, frame->width, CV_8UC4, frame->data[0],
                    static_cast<size_t>(frame->linesize[0]));
        cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
        frame->pts = next_pts++;
        if (avcodec_send_frame(ctx, frame) >= 0) drain();
    }

    void finish() {
        if (!header_written) return;
        // A null frame tells the encoder that no more come, so drain() gets the packets it held
        // back; these must precede the trailer.
        if (avcodec_send_frame(ctx, nullptr) >= 0) drain();
        av_write_trailer(oc);
        header_written = false;
    }
};

FrameWriter::FrameWriter() = default;

FrameWriter::~FrameWriter() {
    release();
}

platform::Result<void> FrameWriter::open(const OpenOutput& file, const std::string& fourcc,
                                         double fps, cv::Size size, cv::Size& evened) {
    bool opened = false;
    std::string said;
    {
        // The link and the capture of stderr are needed only while the library opens the file;
        // both end with this block.
        const OutputLink link(file);
        platform::CaughtStderr caught;
        opened = open_any(link.path(), fourcc, fps, size, evened);
        said = caught.release();
    }
    if (opened) return {};
    // The library's own words where it logged them, else what it printed.
    const std::string library = take_library_message();
    return platform::Problem{platform::Problem::Kind::kLibrary,
                             writer_problem(file.path, fourcc, library.empty() ? said : library)};
}

bool FrameWriter::open_any(const std::string& path, const std::string& fourcc, double fps,
                           cv::Size size, cv::Size& evened) {
    release();
    evened = size;
    if ((size.width % 2 || size.height % 2) && size.width > 0 && size.height > 0) {
        if (takes_any_size(fourcc) && fps > 0) {
            own_ = std::make_unique<Encoder>();
            if (own_->open(path, AV_CODEC_ID_FFV1, fps, size)) return true;
            // Back to null, so that later frames go to `writer_`, which is tried next.
            own_.reset();
        }
        // Clears the lowest bit: 63 x 47 becomes 62 x 46. This only reports the cut, as `writer_`
        // is still given `size`.
        evened = cv::Size(size.width & ~1, size.height & ~1);
    }
    return writer_.open(path, fourcc_value(fourcc), fps, size);
}

void FrameWriter::write(const cv::Mat& frame) {
    if (own_)
        own_->write(frame);
    else
        writer_.write(frame);
}

// On the `own_` route nothing of the encoder is touched here: its single AVFrame and its pts
// counter are used in write(), one frame at a time.
void FrameWriter::prepare(const cv::Mat& frame, Prepared& out) const {
    if (own_)
        out.bgr = frame;  // its encoder converts as it writes
    else if (!writer_.convert(frame, out))
        out = Prepared{};  // refused at write(), as write(frame) refuses it
}

void FrameWriter::write(const Prepared& frame) {
    if (own_)
        own_->write(frame.bgr);
    else
        writer_.write(frame);
}

void FrameWriter::release() {
    if (own_) {
        // Must come before reset(), since the destructor frees the encoder without flushing it or
        // writing a trailer.
        own_->finish();
        own_.reset();
    }
    writer_.release();
}

}  // namespace video
