#include "video/pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "video/timing.h"

namespace video {
namespace {

double r2d(AVRational r) {
    return r.num == 0 || r.den == 0 ? 0. : double(r.num) / double(r.den);
}

struct CloseInput {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

struct FreePacket {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Read errors in a row after which the rest of the file counts as lost.
constexpr int kMaxErrors = 512;

// Pictures whose timestamps measure the rate: ten seconds' worth at 30.
constexpr int kMeasuredPictures = 300;

// The rate at which the first pictures of stream `stream` come, from their
// timestamps (see rate_of_timestamps). 0 when fewer than two have one.
double timestamps_rate(const std::string& path, int stream, double hint) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return 0;
    std::unique_ptr<AVFormatContext, CloseInput> ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0 ||
        static_cast<unsigned>(stream) >= ic->nb_streams)
        return 0;
    std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
    if (!pkt) return 0;
    std::vector<int64_t> times;
    for (int errors = 0; times.size() < kMeasuredPictures;) {
        const int ret = av_read_frame(ic.get(), pkt.get());
        if (ret == AVERROR(EAGAIN) && ++errors <= kMaxErrors) continue;
        if (ret < 0) break;
        errors = 0;
        const bool ours =
            pkt->stream_index == stream && pkt->size > 0 && !(pkt->flags & AV_PKT_FLAG_DISCARD);
        // A picture without a timestamp leaves the others' places unknown.
        const int64_t time = pkt->pts;
        av_packet_unref(pkt.get());
        if (ours && time == AV_NOPTS_VALUE) return 0;
        if (ours) times.push_back(time);
    }
    return rate_of_timestamps(times, r2d(ic->streams[stream]->time_base), hint);
}

}  // namespace

int first_video_stream(const AVFormatContext* ic) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* s = ic->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(i);
    }
    return -1;
}

PictureRate picture_rate(const AVFormatContext* ic, int stream) {
    const AVStream* st = ic->streams[stream];
    const double average = r2d(st->avg_frame_rate);
    const bool has_average = average >= 0.000025;
    // Matroska without a default duration, FLV without a rate in its
    // metadata: only the timestamps tell, and one tick is no frame.
    const double real = r2d(st->r_frame_rate);
    const double tick = r2d(st->time_base);
    const double seen = real > 0 && tick > 0 && real * tick < 1 ? real : 0;
    // An average of one frame a tick is a clock where the timestamps say
    // otherwise or the tick is a millisecond or less; an AVI's tick is its
    // frame, and its timestamps agree.
    const bool per_tick = av_cmp_q(st->avg_frame_rate, av_inv_q(st->time_base)) == 0 &&
                          (av_cmp_q(st->r_frame_rate, st->avg_frame_rate) != 0 || average >= 1000);
    // MPEG-2 may repeat fields of whole pictures (soft telecine: film on
    // NTSC DVDs and TV), which makes the timestamps' rate a field's: the
    // average then counts frames shown, not the pictures, which come
    // 24000/1001 a second.
    const bool repeats_fields =
        st->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO && has_average && real > 1.5 * average;
    const bool doubtful =
        repeats_fields ||
        (has_average ? per_tick || (seen > 0 && average > 2 * seen) : !(seen > 0));
    if (!doubtful) return {has_average ? average : seen, false};
    const double measured = ic->url ? timestamps_rate(ic->url, stream, seen) : 0;
    // Where the pictures do come at the average, it stands.
    if (measured > 0 && !(has_average && std::fabs(measured - average) <= 0.01 * average))
        return {measured, true};
    return {has_average ? average : 0, false};
}

std::optional<int64_t> pictures_end(const std::string& path, int stream, int64_t origin, double fps,
                                    std::optional<int64_t> end_hint) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, CloseInput> ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0 || stream < 0 ||
        static_cast<unsigned>(stream) >= ic->nb_streams)
        return std::nullopt;
    const AVStream* st = ic->streams[stream];
    const double tick = r2d(st->time_base);
    if (!(tick > 0) || !(fps > 0)) return std::nullopt;
    // Where the seek lands does not matter as long as it is no later than the
    // last keyframe: every packet after it is read. A demuxer that cannot
    // seek there may have read to the end looking: then read it all.
    if (end_hint && av_seek_frame(ic.get(), stream, *end_hint, AVSEEK_FLAG_BACKWARD) < 0)
        return pictures_end(path, stream, origin, fps, std::nullopt);
    std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
    if (!pkt) return std::nullopt;
    int64_t last = INT64_MIN, last_duration = 0;
    bool cut_off = false;
    for (int errors = 0;;) {
        const int ret = av_read_frame(ic.get(), pkt.get());
        if (ret == AVERROR(EAGAIN) && ++errors <= kMaxErrors) continue;
        if (ret < 0) {
            cut_off = ret != AVERROR_EOF;
            break;
        }
        errors = 0;
        const AVPacket& p = *pkt;
        if (p.stream_index == stream && (p.flags & AV_PKT_FLAG_CORRUPT)) cut_off = true;
        if (p.stream_index == stream && p.pts != AV_NOPTS_VALUE &&
            !(p.flags & AV_PKT_FLAG_DISCARD) && p.pts >= last) {
            last = p.pts;
            last_duration = p.duration;
        }
        av_packet_unref(pkt.get());
    }
    if (last == INT64_MIN)
        return end_hint ? pictures_end(path, stream, origin, fps, std::nullopt) : std::nullopt;
    // A file cut off ends short of what it claims, not with its pictures.
    if (cut_off) return std::nullopt;
    return frame_number(last, origin, tick, fps) + frames_lasting(last_duration, tick, fps);
}

}  // namespace video
