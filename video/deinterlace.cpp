#include "video/deinterlace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cstdio>

namespace video {
namespace {

constexpr int64_t kNone = INT64_MIN;

// The filter as players use it: one picture out per frame, the field order
// each picture gives, and only the pictures marked interlaced changed.
constexpr const char* kFilter = "mode=send_frame:parity=auto:deint=interlaced";

// Decoders that mark each picture interlaced or not; for other codecs (raw
// video, intra codecs) only the container says how the pictures were shot.
bool marks_pictures(int codec_id) {
    switch (codec_id) {
        case AV_CODEC_ID_MPEG1VIDEO:
        case AV_CODEC_ID_MPEG2VIDEO:
        case AV_CODEC_ID_H263:
        case AV_CODEC_ID_H264:
        case AV_CODEC_ID_HEVC:
        case AV_CODEC_ID_MPEG4:
        case AV_CODEC_ID_DVVIDEO:
        case AV_CODEC_ID_VC1:
        case AV_CODEC_ID_WMV3:
        case AV_CODEC_ID_PRORES:
        case AV_CODEC_ID_DNXHD:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct Deinterlacer::Impl {
    int stream_field_order = AV_FIELD_UNKNOWN;
    bool decoder_marks = true;
    int threads = 1;

    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    int width = 0, height = 0, format = -1;
    int64_t pushed = kNone;    // serial of the last picture given to the graph
    int64_t next_out = kNone;  // serial of the picture the graph gives next
    bool ended = false;        // the graph was told that no picture follows

    AVFrame* pulled = nullptr;
    AVFrame* whole = nullptr;  // the last result, for picture `whole_serial`
    int64_t whole_serial = kNone;
    int whole_columns = 0, whole_rows = 0;
    bool failed = false;  // the graph cannot be built for these pictures

    ~Impl() {
        avfilter_graph_free(&graph);
        av_frame_free(&pulled);
        av_frame_free(&whole);
    }

    bool stream_says_interlaced() const {
        return stream_field_order == AV_FIELD_TT || stream_field_order == AV_FIELD_BB ||
               stream_field_order == AV_FIELD_TB || stream_field_order == AV_FIELD_BT;
    }

    bool build(const AVFrame* f) {
        avfilter_graph_free(&graph);
        source = sink = nullptr;
        pushed = next_out = kNone;
        ended = false;
        graph = avfilter_graph_alloc();
        if (!graph) return false;
        graph->nb_threads = threads;
        const AVRational sar =
            f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio : AVRational{1, 1};
        char args[160];
        std::snprintf(args, sizeof args,
                      "video_size=%dx%d:pix_fmt=%d:time_base=1/2:pixel_aspect=%d/%d", f->width,
                      f->height, f->format, sar.num, sar.den);
        AVFilterContext* deint = nullptr;
        if (avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args,
                                         nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&deint, avfilter_get_by_name("bwdif"), "deint", kFilter,
                                         nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph) < 0 ||
            avfilter_link(source, 0, deint, 0) < 0 || avfilter_link(deint, 0, sink, 0) < 0 ||
            avfilter_graph_config(graph, nullptr) < 0) {
            avfilter_graph_free(&graph);
            return false;
        }
        width = f->width;
        height = f->height;
        format = f->format;
        return true;
    }

    bool push(const AVFrame* f, int64_t serial) {
        AVFrame* copy = av_frame_clone(f);
        if (!copy) return false;
        if (!copy->interlaced_frame && !decoder_marks && stream_says_interlaced()) {
            copy->interlaced_frame = 1;
            copy->top_field_first =
                stream_field_order == AV_FIELD_TT || stream_field_order == AV_FIELD_TB;
        }
        copy->pts = serial;
        const int ret = av_buffersrc_add_frame_flags(source, copy, 0);
        av_frame_free(&copy);
        pushed = serial;
        return ret >= 0;
    }

    // The pulled picture into `whole`, with at least `columns` x `rows` allocated:
    // the conversions read as many as the decoder codes.
    bool keep(const AVFrame* cur, int columns, int rows) {
        columns = std::max(columns, pulled->width);
        rows = std::max(rows, pulled->height);
        if (!whole || whole->format != pulled->format || whole->width != pulled->width ||
            whole->linesize[0] == 0 || whole_columns != columns || whole_rows != rows) {
            av_frame_free(&whole);
            whole = av_frame_alloc();
            if (!whole) return false;
            whole->format = pulled->format;
            whole->width = columns;
            whole->height = rows;
            if (av_frame_get_buffer(whole, 0) < 0) {
                av_frame_free(&whole);
                return false;
            }
            // Rows and columns past the picture are converted, never shown.
            whole_columns = columns;
            whole_rows = rows;
        }
        whole->width = pulled->width;
        whole->height = pulled->height;
        av_image_copy(whole->data, whole->linesize, const_cast<const uint8_t**>(pulled->data),
                      pulled->linesize, static_cast<AVPixelFormat>(pulled->format), pulled->width,
                      pulled->height);
        // Tags and timing as decoded: the picture stands for `cur`.
        while (whole->nb_side_data > 0) av_frame_remove_side_data(whole, whole->side_data[0]->type);
        av_dict_free(&whole->metadata);
        av_frame_copy_props(whole, cur);
        whole->interlaced_frame = 0;
        return true;
    }
};

Deinterlacer::Deinterlacer(int stream_field_order, int codec_id, int threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->stream_field_order = stream_field_order;
    impl_->decoder_marks = marks_pictures(codec_id);
    impl_->threads = std::max(threads, 1);
}

Deinterlacer::~Deinterlacer() = default;
Deinterlacer::Deinterlacer(Deinterlacer&&) noexcept = default;
Deinterlacer& Deinterlacer::operator=(Deinterlacer&&) noexcept = default;

bool Deinterlacer::interlaced(const AVFrame* f) const {
    if (f->interlaced_frame) return true;
    return !impl_->decoder_marks && impl_->stream_says_interlaced();
}

const AVFrame* Deinterlacer::picture(const AVFrame* prev, const AVFrame* cur, const AVFrame* next,
                                     int64_t serial, int columns, int rows) {
    Impl& r = *impl_;
    if (r.whole_serial == serial && r.whole) return r.whole;
    if (!r.pulled) r.pulled = av_frame_alloc();
    if (!r.pulled) return nullptr;
    // Reading on: the graph holds `prev` and `cur` and gives `cur` next.
    const bool reading_on = r.graph && !r.ended && r.pushed == serial && r.next_out == serial &&
                            cur->width == r.width && cur->height == r.height &&
                            cur->format == r.format;
    bool has_prev = reading_on;
    if (!reading_on) {
        if (r.failed && cur->width == r.width && cur->height == r.height && cur->format == r.format)
            return nullptr;
        r.failed = !r.build(cur);
        if (r.failed) {
            r.width = cur->width;
            r.height = cur->height;
            r.format = cur->format;
            return nullptr;
        }
        const bool with_prev = prev && prev->width == cur->width && prev->height == cur->height &&
                               prev->format == cur->format;
        r.next_out = with_prev ? serial - 1 : serial;
        has_prev = with_prev;
        // The picture before is deinterlaced too, and dropped: the filter
        // starts a stream in a mode of its own, which it leaves only then.
        if ((with_prev && !r.push(prev, serial - 1)) || !r.push(cur, serial)) return nullptr;
    }
    const bool with_next = next && next->width == cur->width && next->height == cur->height &&
                           next->format == cur->format;
    if (with_next) {
        if (!r.push(next, serial + 1)) return nullptr;
    } else if (has_prev) {
        // The last picture: as at the end of a stream.
        r.ended = true;
        if (av_buffersrc_add_frame_flags(r.source, nullptr, 0) < 0) return nullptr;
    } else {
        // A picture alone (a keyframe, the end right after a seek): as at
        // the start of a stream, where the filter makes the other field from
        // this one's lines. At the end it would weave the two.
        r.ended = true;
        if (!r.push(cur, serial + 1)) return nullptr;
    }
    while (av_buffersink_get_frame(r.sink, r.pulled) >= 0) {
        const int64_t out = r.next_out++;
        if (out == serial) {
            const bool kept = r.keep(cur, columns, rows);
            av_frame_unref(r.pulled);
            if (!kept) return nullptr;
            r.whole_serial = serial;
            return r.whole;
        }
        av_frame_unref(r.pulled);
    }
    return nullptr;
}

}  // namespace video
