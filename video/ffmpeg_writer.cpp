/*
 * Encodes BGR frames into a video file with FFmpeg: open() picks the container from the path and
 * the codec from the fourcc, then sets up muxer and encoder. Each frame passes through convert(),
 * which makes the encoder's pixel format from it, and then write(), which stamps it with a running
 * number, encodes it and hands the finished packets to the muxer. Conversions may run side by
 * side, as the only state they change is a locked pool of scalers; encoding goes one frame at a
 * time, in file order. Destroying the state flushes the encoder and writes the trailer, so a file
 * is complete only after release() or the writer's end.
 */
#include "video/ffmpeg_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace video {
namespace {

// An entry of libavformat's tag tables, whose type it keeps opaque (the
// layout has been the same since the tables were made public).
struct TagEntry {
    AVCodecID id;
    unsigned tag;
};

// Whether one of `lists` pairs exactly this codec and tag.
bool tag_listed(const AVCodecTag* const* lists, AVCodecID id, unsigned tag) {
    // `lists` may be null, for a container without tag tables; nothing is listed then.
    for (int i = 0; lists && lists[i]; ++i) {
        // Each table ends with an entry whose codec is AV_CODEC_ID_NONE.
        for (auto* t = reinterpret_cast<const TagEntry*>(lists[i]); t->id != AV_CODEC_ID_NONE;
             ++t) {
            if (t->id == id && t->tag == tag) return true;
        }
    }
    return false;
}

// Control bytes print as '?', so that a fourcc with zero bytes cannot cut or garble the message.
char printable(unsigned c) {
    return c < 32 ? '?' : static_cast<char>(c);
}

// The codec for `fourcc` in `format`: its own tags, then the AVI and
// QuickTime tables, then a codec of that name (lower case).
AVCodecID codec_for_tag(const AVOutputFormat* format, unsigned fourcc) {
    AVCodecID id = av_codec_get_id(format->codec_tag, fourcc);
    if (id != AV_CODEC_ID_NONE) return id;
    const AVCodecTag* const fallback[] = {avformat_get_riff_video_tags(),
                                          avformat_get_mov_video_tags(), nullptr};
    id = av_codec_get_id(fallback, fourcc);
    if (id != AV_CODEC_ID_NONE) return id;
    // The first character sits in the lowest byte: 'FFV1' is taken apart from bit 0 upwards and
    // looked up as "ffv1".
    char name[5];
    for (int i = 0; i < 4; ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<int>((fourcc >> (8 * i)) & 255)));
    name[4] = 0;
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
    return desc ? desc->id : AV_CODEC_ID_NONE;
}

}  // namespace

// Everything that belongs to one open file. It is built once by open() and never reused; a failed
// open() may leave it half filled, and the destructor frees whatever is there.
struct FfmpegWriter::State {
    AVFormatContext* oc = nullptr;
    AVCodecContext* ctx = nullptr;
    AVStream* st = nullptr;
    AVFrame* picture = nullptr;     // what the encoder gets
    FfmpegWriter::Converted frame;  // write(bgr)'s, kept for the next frame
    std::mutex scalers_mutex;
    std::vector<SwsContext*> scalers;  // one a converting thread, kept for the next frame
    // The size given to open(), cut to even numbers; input and output pictures share it.
    int width = 0, height = 0;
    // The timestamp of the next frame, in units of the encoder's time base; above 0 once a frame
    // has gone to the encoder.
    int64_t frame_idx = 0;
    // Set once the header is written. Only then may the encoder be flushed and a trailer follow.
    bool ok = false;

    ~State() {
        if (ok) {
            // Flush: a null frame unless none was sent, then every packet left.
            for (;;) {
                const int ret = encode(nullptr);
                if (ret < 0) break;
            }
            av_write_trailer(oc);
        }
        // Only scalers back in the pool are freed here, so no convert() may still be running.
        for (SwsContext* scaler : scalers) sws_freeContext(scaler);
        avcodec_free_context(&ctx);
        av_frame_free(&picture);
        if (oc) {
            // Closed after the trailer, which is written through it. AVFMT_NOFILE formats had no
            // file opened by open().
            if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }

    // Sends one frame (null to flush) and writes every packet the encoder has ready. It ends with
    // a negative code even when all went well: AVERROR(EAGAIN) when the encoder wants more input,
    // AVERROR_EOF when it is drained.
    int encode(AVFrame* frame) {
        int ret = 0;
        if (frame || frame_idx != 0) ret = avcodec_send_frame(ctx, frame);
        while (ret >= 0) {
            AVPacket* pkt = av_packet_alloc();
            pkt->stream_index = st->index;
            ret = avcodec_receive_packet(ctx, pkt);
            if (ret == 0) {
                // The encoder counts in its own time base, but the muxer may have chosen another
                // for the stream when the header was written.
                av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
                ret = av_write_frame(oc, pkt);
                av_packet_free(&pkt);
                continue;
            }
            av_packet_free(&pkt);
            break;
        }
        return ret;
    }

    bool open(const std::string& path, unsigned fourcc, double fps, cv::Size size) {
        if (fps <= 0) return false;
        // Clearing the lowest bit makes the size even, as 4:2:0 chroma has one sample for two
        // pixels each way: 65x47 becomes 64x46, and a width of 1 becomes 0 and is refused.
        width = size.width & -2;
        height = size.height & -2;
        if (width <= 0 || height <= 0) return false;
        const AVOutputFormat* fmt = av_guess_format(nullptr, path.c_str(), nullptr);
        if (!fmt) return false;
        const AVCodecID id = codec_for_tag(fmt, fourcc);
        if (id == AV_CODEC_ID_NONE) {
            // Puts what the program printed so far ahead of the message where both go to one
            // place.
            std::fflush(stdout);
            std::fprintf(stderr,
                         "OpenCV: FFMPEG: tag 0x%08x/'%c%c%c%c' is not found (format '%s / %s')'\n",
                         fourcc, printable(fourcc & 255), printable((fourcc >> 8) & 255),
                         printable((fourcc >> 16) & 255), printable((fourcc >> 24) & 255),
                         fmt->name, fmt->long_name);
            return false;
        }
        // The codec may have come from the fallback tables or its name, so the container need not
        // know this tag for it.
        if (!tag_listed(fmt->codec_tag, id, fourcc)) {
            std::fflush(stdout);
            std::fprintf(
                stderr,
                "OpenCV: FFMPEG: tag 0x%08x/'%c%c%c%c' is not supported with codec id %d and "
                "format '%s / %s'\n",
                fourcc, printable(fourcc & 255), printable((fourcc >> 8) & 255),
                printable((fourcc >> 16) & 255), printable((fourcc >> 24) & 255),
                static_cast<int>(id), fmt->name, fmt->long_name);
            const unsigned supported = av_codec_get_tag(fmt->codec_tag, id);
            // Without a tag of the container's own for this codec, the requested one stays.
            if (supported != 0) {
                std::fprintf(stderr, "OpenCV: FFMPEG: fallback to use tag 0x%08x/'%c%c%c%c'\n",
                             supported, printable(supported & 255),
                             printable((supported >> 8) & 255), printable((supported >> 16) & 255),
                             printable((supported >> 24) & 255));
                fourcc = supported;
            }
        }
        oc = avformat_alloc_context();
        if (!oc) return false;
        oc->oformat = fmt;
        oc->url = av_strdup(path.c_str());
        oc->max_delay = static_cast<int>(0.7 * AV_TIME_BASE);

        // The writer's pixel formats for the codecs it treats apart.
        AVPixelFormat pix = AV_PIX_FMT_YUV420P;
        double bitrate_scale = 1;
        switch (id) {
            case AV_CODEC_ID_JPEGLS:
                pix = AV_PIX_FMT_BGR24;
                break;
            case AV_CODEC_ID_HUFFYUV:
            case AV_CODEC_ID_PNG:
                pix = AV_PIX_FMT_RGB24;
                break;
            case AV_CODEC_ID_FFV1:
                pix = AV_PIX_FMT_BGRA;  // alpha and all, as 4.6 did
                break;
            case AV_CODEC_ID_MJPEG:
            case AV_CODEC_ID_LJPEG:
                pix = AV_PIX_FMT_YUVJ420P;
                bitrate_scale = 3;
                break;
            case AV_CODEC_ID_RAWVIDEO:
                pix = fourcc == MKTAG('R', 'G', 'B', 'A') ? AV_PIX_FMT_RGBA : AV_PIX_FMT_YUV420P;
                break;
            default:
                break;
        }
        // One bit per pixel and frame, three for Motion JPEG: 64x48 at 25 gives 76800. The cap at
        // half of INT_MAX lets the conversion to int below fit.
        const double bitrate = std::min(bitrate_scale * fps * width * height, double{INT_MAX} / 2);

        st = avformat_new_stream(oc, nullptr);
        if (!st) return false;
        const AVCodec* codec = avcodec_find_encoder(id);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) return false;
        ctx->codec_id = codec->id;
        ctx->codec_type = AVMEDIA_TYPE_VIDEO;
        ctx->codec_tag = fourcc;
        const int whole = static_cast<int>(bitrate + 0.5);
        // Half as much again: 76800 becomes 115200.
        ctx->bit_rate = std::min<int64_t>(int64_t{whole} + whole / 2, INT_MAX);
        ctx->qmin = 3;
        ctx->width = width;
        ctx->height = height;
        // A whole number over a power of ten, within a thousandth.
        int rate = static_cast<int>(fps + 0.5), base = 1;
        // For 30000/1001 this tries 30/1 and 300/10, both 0.03 off, and stops at 2997/100; 12.5
        // stops at 125/10.
        while (std::fabs(static_cast<double>(rate) / base - fps) > 0.001 && base < 1000000000) {
            base *= 10;
            rate = static_cast<int>(fps * base + 0.5);
        }
        ctx->time_base = AVRational{base, rate};
        // Some codecs allow only certain rates: the nearest is taken, the first of two equally
        // near. The list ends with a zero denominator. Where 30000/1001 is listed, 2997/100
        // becomes that.
        if (codec->supported_framerates) {
            const AVRational wanted{rate, base};
            const AVRational* best = nullptr;
            AVRational best_error{INT_MAX, 1};
            for (const AVRational* p = codec->supported_framerates; p->den != 0; ++p) {
                AVRational error = av_sub_q(wanted, *p);
                if (error.num < 0) error.num = -error.num;
                if (av_cmp_q(error, best_error) < 0) {
                    best_error = error;
                    best = p;
                }
            }
            if (!best) return false;
            ctx->time_base = AVRational{best->den, best->num};
        }
        ctx->gop_size = 12;
        ctx->pix_fmt = pix;
        if (id == AV_CODEC_ID_MPEG2VIDEO) ctx->max_b_frames = 2;
        if (id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MSMPEG4V3) ctx->mb_decision = 2;
        if (id == AV_CODEC_ID_H264) {
            // x264's own defaults, at its default quality.
            ctx->gop_size = -1;
            ctx->qmin = -1;
            ctx->bit_rate = 0;
            if (ctx->priv_data) av_opt_set(ctx->priv_data, "crf", "23", 0);
        }
        // Such containers keep the codec's headers in their own; the encoder must know before it
        // is opened.
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        st->avg_frame_rate = AVRational{rate, base};
        st->time_base = ctx->time_base;
        // Half the rate again, and the same as tolerance.
        const int64_t total =
            std::min<int64_t>(ctx->bit_rate + static_cast<int64_t>(bitrate / 2), INT_MAX);
        // With the 76800 above, 115200 + 38400 = 153600. For H.264, whose rate was set to 0, only
        // the half remains.
        ctx->bit_rate_tolerance = static_cast<int>(total);
        ctx->bit_rate = static_cast<int>(total);
        if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
        // Copied after opening, since the encoder fills in its headers (extradata) only then, and
        // the muxer needs them for the file's header.
        avcodec_parameters_from_context(st->codecpar, ctx);

        picture = av_frame_alloc();
        if (!picture) return false;
        // Describes the picture but allocates no pixels: write() points it at a converted frame's.
        picture->format = ctx->pix_fmt;
        picture->width = ctx->width;
        picture->height = ctx->height;
        // The file is created this late so that a refused codec, size or rate leaves one already
        // at `path` as it was.
        if (!(fmt->flags & AVFMT_NOFILE) && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
            return false;
        if (avformat_write_header(oc, nullptr) < 0) return false;
        frame_idx = 0;
        ok = true;
        return true;
    }

    // Converts `bgr` into `out` for the encoder. Safe from any thread, for
    // as long as the writer is open: each call takes a scaler of its own
    // from the pool, and the converted picture (swscale's output does not
    // depend on where its rows lie) is the one write() would have made.
    bool convert(const cv::Mat& bgr, FfmpegWriter::Converted& out) {
        if (bgr.channels() != 3 || bgr.depth() != CV_8U) return false;
        // Compared after cutting to even, so a writer opened for 65x47 takes 65x47 and 64x46
        // alike; the odd column and row are never encoded.
        if ((bgr.cols & -2) != width || (bgr.rows & -2) != height || !bgr.data) return false;
        const uint8_t* data = bgr.data;
        int step = static_cast<int>(bgr.step);
        // Rows on a 32-byte stride, and room after the last, for FFmpeg's SIMD
        // reads past the end; as the writer did, so the same code paths run.
        const size_t simd = 32, page = ~size_t{4095};
        const auto end = reinterpret_cast<size_t>(data + static_cast<size_t>(height) * step);
        std::unique_ptr<uint8_t, void (*)(void*)> copy(nullptr, av_free);
        // Rows of 65 pixels take 195 bytes and are copied to a stride of 224. Rows already aligned
        // are copied only if the 32 bytes before and after the picture's end lie in different
        // 4096-byte pages, where a read past the end could reach an unmapped one.
        if (step % 32 != 0 || ((end - simd) & page) != ((end + simd) & page)) {
            const int aligned_step = (step + 31) & ~31;
            const size_t wanted = static_cast<size_t>(aligned_step) * height + simd;
            copy.reset(static_cast<uint8_t*>(av_mallocz(wanted)));
            if (!copy) return false;
            for (int y = 0; y < height; ++y)
                std::memcpy(copy.get() + static_cast<size_t>(y) * aligned_step,
                            data + static_cast<size_t>(y) * step, static_cast<size_t>(step));
            data = copy.get();
            step = aligned_step;
        }
        if (ctx->pix_fmt == AV_PIX_FMT_BGR24) {  // the encoder takes the rows themselves
            if (!copy) {
                // Shares the caller's pixels instead of copying them, so they must stay unchanged
                // until write() has encoded the frame.
                out.bgr = bgr;
                return true;
            }
            // `copy` is freed on return, so the rows move into a matrix that `out` can own.
            cv::Mat rows(height, step, CV_8UC1);
            for (int y = 0; y < height; ++y)
                std::memcpy(rows.ptr(y), data + static_cast<size_t>(y) * step,
                            static_cast<size_t>(step));
            // Cuts the padding off each row and reads its bytes as 3-channel pixels; the stride
            // stays the aligned one.
            out.bgr = rows(cv::Rect(0, 0, 3 * width, height)).reshape(3);
            return true;
        }
        uint8_t* in_data[4];
        int in_lines[4];
        av_image_fill_arrays(in_data, in_lines, data, AV_PIX_FMT_BGR24, width, height, 1);
        // The call above assumed rows without padding.
        in_lines[0] = step;
        const int bytes = av_image_get_buffer_size(ctx->pix_fmt, ctx->width, ctx->height, 1);
        // A buffer of the right size is used again, so a Converted passed in for frame after frame
        // allocates once. After a failed allocation the size is 0, and the next call tries again.
        if (out.size != static_cast<size_t>(bytes)) {
            out.picture.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes))));
            out.size = out.picture ? static_cast<size_t>(bytes) : 0;
            if (!out.picture) return false;
        }
        uint8_t* out_data[4];
        int out_lines[4];
        av_image_fill_arrays(out_data, out_lines, out.picture.get(), ctx->pix_fmt, ctx->width,
                             ctx->height, 1);
        SwsContext* scaler = take_scaler();
        if (!scaler) return false;
        const bool scaled =
            sws_scale(scaler, in_data, in_lines, 0, height, out_data, out_lines) >= 0;
        // Goes back even when scaling failed; a scaler not returned would leak.
        give_back(scaler);
        // Drops any rows kept from an earlier use of `out`.
        out.bgr.release();
        return scaled;
    }

    // `in` must come from this writer's convert(), since its bytes are laid out here by this
    // writer's format and size. Frames get their timestamps in the order of these calls.
    bool write(const FfmpegWriter::Converted& in) {
        if (ctx->pix_fmt == AV_PIX_FMT_BGR24) {
            if (in.bgr.empty()) return false;
            av_image_fill_arrays(picture->data, picture->linesize, in.bgr.data, AV_PIX_FMT_BGR24,
                                 width, height, 1);
            // The rows may be padded or part of a larger matrix.
            picture->linesize[0] = static_cast<int>(in.bgr.step);
        } else {
            if (!in.picture) return false;
            av_image_fill_arrays(picture->data, picture->linesize, in.picture.get(), ctx->pix_fmt,
                                 ctx->width, ctx->height, 1);
        }
        // The picture has no reference-counted buffer, so the encoder copies the pixels it keeps,
        // and the caller may reuse `in` after this returns.
        picture->pts = frame_idx;
        const int ret = encode(picture);
        // Counts a frame the encoder refused too, so that later ones keep their place in time.
        ++frame_idx;
        // EAGAIN is the usual outcome: all packets are out and the encoder waits for the next
        // frame.
        return ret >= 0 || ret == AVERROR(EAGAIN);
    }

    // A scaler has working state that two threads must not share, so one in use is out of the
    // pool. The pool grows to the largest number of conversions that ran at once.
    SwsContext* take_scaler() {
        {
            const std::lock_guard<std::mutex> lock(scalers_mutex);
            if (!scalers.empty()) {
                SwsContext* scaler = scalers.back();
                scalers.pop_back();
                return scaler;
            }
        }
        // Made outside the lock, so other threads need not wait for the set-up. The size stays the
        // same; only the pixel format changes. Null on failure.
        return sws_getContext(width, height, AV_PIX_FMT_BGR24, ctx->width, ctx->height,
                              ctx->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    }

    void give_back(SwsContext* scaler) {
        const std::lock_guard<std::mutex> lock(scalers_mutex);
        scalers.push_back(scaler);
    }
};

// Defined here, like the destructor, because unique_ptr needs the complete State to destroy it.
FfmpegWriter::FfmpegWriter() = default;

FfmpegWriter::~FfmpegWriter() {
    release();
}

// Finishes the file open before, if any, even when the new one then fails. After a failure the
// writer is closed, and convert() and write() return false.
bool FfmpegWriter::open(const std::string& path, int fourcc, double fps, cv::Size size) {
    release();
    s_ = std::make_unique<State>();
    if (s_->open(path, static_cast<unsigned>(fourcc), fps, size)) return true;
    s_.reset();
    return false;
}

// const covers the pointer, not the State behind it, whose scaler pool changes under its lock.
bool FfmpegWriter::convert(const cv::Mat& bgr, Converted& out) const {
    return s_ && s_->convert(bgr, out);
}

bool FfmpegWriter::write(const Converted& frame) {
    return s_ && s_->write(frame);
}

// Uses the one buffer in State, so unlike convert() it must not run on two threads at once.
bool FfmpegWriter::write(const cv::Mat& bgr) {
    return s_ && s_->convert(bgr, s_->frame) && s_->write(s_->frame);
}

// State's destructor does the work; with no file open this does nothing. Errors while finishing
// the file are not reported.
void FfmpegWriter::release() {
    s_.reset();
}

}  // namespace video
