#include "video/frame_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/pixdesc.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/cpu_budget.h"
#include "video/convert.h"
#include "video/deinterlace.h"
#include "video/ffmpeg_log.h"
#include "video/pictures.h"
#include "video/timing.h"

namespace video {
namespace {

constexpr int64_t kNone = INT64_MIN;

// Packets after a seek within which a keyframe is expected; a stream that
// flags none by then has its pictures taken as they come.
constexpr int kLandingPatience = 1000;

// Consecutive read or decode errors after which the rest counts as lost.
constexpr int kMaxErrors = 512;

// Frames before a keyframe that a demuxer without an index of the file's
// own is sent to, to land before the keyframe's packet.
constexpr int64_t kKeyLeadIn = 32;

// Timestamp units before the first picture that lie before every packet of
// a stream, however far an edit list cuts into it.
constexpr int64_t kBeforeEveryPacket = int64_t{1} << 48;

std::atomic<int64_t> decoded_count{0};

double r2d(AVRational r) {
    return r.num == 0 || r.den == 0 ? 0. : double(r.num) / double(r.den);
}

// The rate the pictures are timed by: theirs, else one frame per tick.
double reported_fps(const AVStream* st, const PictureRate& rate) {
    const double tb = r2d(st->time_base);
    return rate.fps > 0 ? rate.fps : tb > 0 ? 1.0 / tb : 0;
}

// Whether the count the stream reports may be far from its pictures: it has
// none of its own (made from a container duration that can take in other
// streams, start delays or a placeholder), it disagrees with the stream's
// duration (an edit list showing fewer, fragments the header does not
// count), or the rate is only the time base or measured from the timestamps.
bool count_in_doubt(const AVFormatContext* ic, AVStream* st, const PictureRate& rate) {
    if (!(rate.fps > 0) || rate.measured || st->nb_frames <= 0) return true;
    // An AVI header counts the frames stored; a duration short of it is a
    // file cut off, whose missing end stays black.
    if (std::strcmp(ic->iformat->name, "avi") == 0) return false;
    // An edit list's pictures decoded and never shown are in the count; where
    // it cuts one off, the duration may still be within a frame of it.
    const int entries = avformat_index_get_entries_count(st);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && (e->flags & AVINDEX_DISCARD_FRAME)) return true;
    }
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return false;
    const double frames = double(st->duration) * r2d(st->time_base) * rate.fps;
    return std::fabs(frames - double(st->nb_frames)) > 1;
}

// The library's words for an error code.
std::string error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

std::string reason_for(int err, const std::string& path) {
    if (err == AVERROR(ENOENT)) return "no such file";
    if (err == AVERROR(EACCES) || err == AVERROR(EPERM)) return "no permission to read it";
    if (err == AVERROR(EISDIR)) return "it is a folder";
    if (err == AVERROR_INVALIDDATA) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_size == 0) return "the file is empty";
        std::string lib = take_library_message();
        return lib.empty() ? "not a media file" : "not a media file (" + lib + ")";
    }
    return error_text(err);
}

}  // namespace

struct FrameSource::Impl {
    AVFormatContext* ic = nullptr;
    AVCodecContext* ctx = nullptr;
    AVStream* st = nullptr;
    int stream = -1;
    AVPacket* pkt = nullptr;
    Facts facts;
    double tb = 0;  // seconds per timestamp unit

    // Decoded pictures in display order: `cur` is the current one (number
    // cur_n), `ahead` the next one, decoded to know how long `cur` lasts,
    // and `behind` the one before (kept for interlaced ones, whose
    // deinterlacing looks at both neighbours).
    AVFrame* cur = nullptr;
    AVFrame* ahead = nullptr;
    AVFrame* behind = nullptr;
    bool cur_valid = false, ahead_valid = false, behind_valid = false, shown = false;
    int64_t cur_n = kNone, ahead_n = kNone;
    // Each picture's place in decoding order; a restart skips one, so that
    // pictures on either side of a seek are no neighbours.
    int64_t serials = 0, decoded_serial = kNone;
    int64_t cur_serial = kNone, ahead_serial = kNone, behind_serial = kNone;
    std::unique_ptr<Deinterlacer> deinterlacer;
    bool positioned = false;  // the decoder reads on from where it is
    bool at_end = false;      // no further picture comes
    bool draining = false;
    // After a seek, pictures count only from the keyframe the demuxer lands
    // on: those before it (leading into it from the GOP before, or decoded
    // from a landing place that was no keyframe) are not right, and neither
    // can one without a timestamp be placed.
    bool landing = false;
    bool key_seen = false;
    int64_t landing_key = kNone;
    int packets_since_seek = 0;
    int64_t last_n = kNone;    // number of the last picture decoded
    int64_t last_end = kNone;  // where that picture stops being shown
    int errors = 0;            // in a row
    bool errors_since_picture = false;
    bool corrupt = false;  // a packet came short: the file is cut off
    int last_error = 0;    // the decoder's last refusal (an AVERROR)
    bool gave_up = false;  // decoding stopped at kMaxErrors, not at the end
    // Why open() read from the start to the end of the stream without a
    // picture (empty: it found one, or did not look).
    std::string no_picture;
    bool clean_eof = false;    // the demuxer reached the end without an error
    int64_t hold_end = kNone;  // at the end: frames before this show the last picture

    // Frames that no other frame refers to need not be decoded on the way to a
    // target. Packets numbered below `skip_below` were sent with that allowed;
    // `skipped` keeps the timestamps of those that gave no picture (yet), so
    // that a target that one of them should have shown is read again in full.
    // Timestamps, not numbers: two pictures can share a number, and the later
    // one is shown.
    bool skip_allowed = true;
    // A picture without a timestamp is numbered by counting on from the one
    // before, which needs every picture decoded: such streams skip nothing.
    bool counts_pictures = false;
    bool skipped_since_restart = false;
    int64_t skip_below = kNone;  // packets numbered below this...
    int64_t skip_after = kNone;  // ...or after this and below skip_until
    int64_t skip_until = kNone;
    std::vector<int64_t> skipped;

    // The conversion, fixed at the first picture converted, as coded.
    Converter converter;
    bool converter_failed = false;

    ~Impl() {
        av_frame_free(&cur);
        av_frame_free(&ahead);
        av_frame_free(&behind);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&ic);
    }

    int64_t origin() const {
        if (facts.first_pts != kNone) return facts.first_pts;
        return st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    }
    // The frame number of a timestamp: its time since the first frame times
    // the rate, to the nearest frame.
    int64_t number(int64_t ts) const { return frame_number(ts, origin(), tb, facts.fps); }
    // Whether a picture timed `ts` is shown before (after) the current one;
    // by number where that has no timestamp.
    bool before_cur(int64_t ts) const {
        const int64_t c = cur->best_effort_timestamp;
        return c != AV_NOPTS_VALUE ? ts < c : number(ts) < cur_n;
    }
    bool after_cur(int64_t ts) const {
        const int64_t c = cur->best_effort_timestamp;
        return c != AV_NOPTS_VALUE ? ts > c : number(ts) > cur_n;
    }
    int64_t timestamp(int64_t n) const {
        return origin() + std::llround(static_cast<double>(n) / facts.fps / tb);
    }

    platform::Result<void> open(const std::string& path, const Facts* known, int threads);
    std::string no_picture_reason() const;
    void read_facts(const PictureRate& rate);
    void count_pictures(const std::string& path);
    bool decode(AVFrame* out, int64_t& n);
    bool take_picture(AVFrame* out, int64_t& n);
    bool send_read_packet();
    bool decoder_refused(int err);
    bool too_many_errors();
    bool decode_ahead();
    void take_ahead();
    const AVFrame* shown_picture();
    void finish();
    void restart();
    void seek_to(int64_t target);
    bool find_first_picture();
    bool keyframe_between(int64_t from, int64_t to);
    bool show(int64_t f, int64_t next);
    bool show_in(int64_t lo, int64_t hi, int64_t next);
    bool show_keyframe(int64_t k);
    bool decode_keyframe(int64_t k);
    void take_index();
    bool index_taken = false;
    // The index was read from the file and lists keyframes up to its end.
    bool file_index = false;
    std::vector<int64_t> index_keys;
    std::vector<int64_t> shown_keys;  // index_keys as shown, as near as the index tells
    // The conversion is ready and fits `f`, the current picture as shown.
    bool can_convert(const AVFrame* f);
};

platform::Result<void> FrameSource::Impl::open(const std::string& path, const Facts* known,
                                               int threads) {
    quiet_library_logs();
    take_library_message();
    using Kind = platform::Problem::Kind;
    auto fail = [](const std::string& reason, Kind kind = Kind::kBadInput) {
        return platform::Problem{kind, reason};
    };
    // A library out of memory, or of threads, says so in its code.
    auto failed = [&](int err, const std::string& reason) {
        if (err != AVERROR(ENOMEM) && err != AVERROR(EAGAIN)) return fail(reason);
        return fail("not enough memory to decode it (" + error_text(err) + ")", Kind::kNoMemory);
    };
    // Opening a FIFO or a device would wait for a writer that may never come.
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return fail("it is a folder");
        if (!S_ISREG(sb.st_mode)) return fail("not a regular file");
    }
    int err = avformat_open_input(&ic, path.c_str(), nullptr, nullptr);
    if (err < 0) return failed(err, reason_for(err, path));
    err = avformat_find_stream_info(ic, nullptr);
    if (err < 0) return failed(err, reason_for(err, path));
    stream = first_video_stream(ic);
    if (stream < 0) return fail("no video stream");
    st = ic->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return fail(std::string("no decoder for its video codec ") +
                    avcodec_get_name(st->codecpar->codec_id));
    ctx = avcodec_alloc_context3(codec);
    if (!ctx) return fail("out of memory", Kind::kNoMemory);
    ctx->thread_count = std::min(threads > 0 ? threads : platform::thread_budget(), kMaxDecodeThreads);
    err = avcodec_parameters_to_context(ctx, st->codecpar);
    if (err >= 0) err = avcodec_open2(ctx, codec, nullptr);
    if (err < 0)
        return failed(err, std::string("its video codec ") + codec->name + " cannot be decoded");
    cur = av_frame_alloc();
    ahead = av_frame_alloc();
    behind = av_frame_alloc();
    pkt = av_packet_alloc();
    if (!cur || !ahead || !behind || !pkt) return fail("out of memory", Kind::kNoMemory);
    deinterlacer = std::make_unique<Deinterlacer>(st->codecpar->field_order, st->codecpar->codec_id,
                                                  ctx->thread_count);
    tb = r2d(st->time_base);
    // Another decoder's facts carry the rate: it is not measured again.
    const PictureRate rate = known && known->first_pts != kNone ? PictureRate{known->fps, false}
                                                                : picture_rate(ic, stream);
    read_facts(rate);
    if (!(facts.fps > 0) || !std::isfinite(facts.fps) || !(tb > 0))
        return fail("it reports no frame rate");
    if (known && known->first_pts != kNone) {
        facts.first_pts = known->first_pts;
        facts.fps = known->fps;
        facts.frame_count = known->frame_count;
        facts.interlaced = known->interlaced;
    } else {
        // Time 0 is the first picture's: decode it, and keep it as the next one.
        if (!find_first_picture()) {
            facts.first_pts = origin();
            if (!gave_up) no_picture = no_picture_reason();
        }
        // A file that gives neither a count nor a duration is left to be
        // refused as before.
        if (facts.frame_count > 0 && count_in_doubt(ic, st, rate)) count_pictures(path);
    }
    return {};
}

// The count from where the last picture ends, when the reported one differs.
void FrameSource::Impl::count_pictures(const std::string& path) {
    std::optional<int64_t> hint;
    const double end = double(origin()) + facts.duration / tb;
    if (facts.duration > 0 && end < 9.0e15) hint = static_cast<int64_t>(end);
    const std::optional<int64_t> shown = pictures_end(path, stream, origin(), facts.fps, hint);
    if (shown && *shown >= 1) facts.frame_count = *shown;
}

void FrameSource::Impl::read_facts(const PictureRate& rate) {
    Facts& f = facts;
    const AVCodecParameters* par = st->codecpar;
    f.stored = Size{par->width, par->height};
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    f.orientation = orientation_from_matrix(reinterpret_cast<const int32_t*>(matrix));
    const AVRational sar = av_guess_sample_aspect_ratio(ic, st, nullptr);
    f.sar_num = sar.num > 0 && sar.den > 0 ? sar.num : 1;
    f.sar_den = sar.num > 0 && sar.den > 0 ? sar.den : 1;
    f.turned = turned_size(f.stored, f.orientation);
    const auto* dovi = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(
        av_stream_get_side_data(st, AV_PKT_DATA_DOVI_CONF, nullptr));
    f.dolby_vision_profile = dovi ? dovi->dv_profile : -1;
    f.display = display_size(f.stored, f.sar_num, f.sar_den, f.orientation);
    // The rate and count as the file reports them.
    f.fps = reported_fps(st, rate);
    // Without a duration either, the count comes out hugely negative, as
    // callers have always seen it.
    double sec = double(ic->duration) / double(AV_TIME_BASE);
    if (sec < 0.000025) sec = double(st->duration) * tb;
    f.duration = sec > 0 && std::isfinite(sec) ? sec : 0;
    double n = static_cast<double>(st->nb_frames);
    if (st->nb_frames == 0) n = std::floor(sec * f.fps + 0.5);
    f.frame_count = !(n == n)                     ? 0
                    : n >= 9223372036854775807.0  ? INT64_MAX
                    : n <= -9223372036854775808.0 ? INT64_MIN
                                                  : static_cast<int64_t>(n);
}

// The next picture in display order, with its frame number. False at the end.
bool FrameSource::Impl::decode(AVFrame* out, int64_t& n) {
    for (;;) {
        int ret = avcodec_receive_frame(ctx, out);
        if (ret >= 0) {
            if (take_picture(out, n)) return true;
            continue;
        }
        if (ret == AVERROR_EOF || (ret == AVERROR(EAGAIN) && draining)) {
            finish();
            return false;
        }
        if (ret != AVERROR(EAGAIN)) {
            if (decoder_refused(ret)) return false;
            continue;
        }
        ret = av_read_frame(ic, pkt);
        if (ret == AVERROR(EAGAIN)) {
            if (too_many_errors()) return false;
            continue;
        }
        if (ret < 0) {
            clean_eof = ret == AVERROR_EOF;
            draining = true;
            avcodec_send_packet(ctx, nullptr);
            continue;
        }
        if (!send_read_packet()) return false;
    }
}

// A picture the decoder gave, numbered `n`: false when it does not count
// (before the keyframe landed on after a seek), and it is dropped.
bool FrameSource::Impl::take_picture(AVFrame* out, int64_t& n) {
    decoded_count.fetch_add(1, std::memory_order_relaxed);
    const int64_t ts = out->best_effort_timestamp;
    n = ts == AV_NOPTS_VALUE ? (last_n == kNone ? 0 : last_n + 1) : number(ts);
    if (ts == AV_NOPTS_VALUE && skipped_since_restart) counts_pictures = true;
    if (landing) {
        // A demuxer that flags no keyframes at all still gets its pictures.
        const bool waited = packets_since_seek > kLandingPatience;
        if ((!key_seen && !waited) || ts == AV_NOPTS_VALUE ||
            (landing_key != kNone && n < landing_key)) {
            av_frame_unref(out);
            return false;
        }
        landing = false;
    }
    errors = 0;
    errors_since_picture = false;
    decoded_serial = ++serials;
    if (!facts.interlaced && deinterlacer->interlaced(out)) facts.interlaced = true;
    last_n = n;
    last_end = n + frames_lasting(out->pkt_duration, tb, facts.fps);
    if (!skipped.empty()) std::erase(skipped, ts);
    return true;
}

// Hands the packet just read to the decoder, where it is one of the
// stream's, marked to be skipped where nothing needs its picture. False when
// decoding gave up.
bool FrameSource::Impl::send_read_packet() {
    if (pkt->stream_index != stream) {
        av_packet_unref(pkt);
        return true;
    }
    if (landing) {
        ++packets_since_seek;
        if (!key_seen && (pkt->flags & AV_PKT_FLAG_KEY)) {
            key_seen = true;
            const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (ts != AV_NOPTS_VALUE) landing_key = number(ts);
        }
    }
    // An empty entry repeats the picture before it; to the decoder an empty
    // packet would mean the end.
    if (pkt->size == 0) {
        av_packet_unref(pkt);
        return true;
    }
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) corrupt = true;
    const int64_t pn = pkt->pts != AV_NOPTS_VALUE ? number(pkt->pts) : kNone;
    const bool skip = skip_allowed && !counts_pictures && pn != kNone &&
                      !(pkt->flags & AV_PKT_FLAG_KEY) &&
                      ((skip_below != kNone && pn < skip_below) ||
                       (skip_after != kNone && pn > skip_after && pn < skip_until));
    ctx->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (skip) {
        skipped.push_back(pkt->pts);
        skipped_since_restart = true;
    }
    const int ret = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    return ret >= 0 || ret == AVERROR(EAGAIN) || !decoder_refused(ret);
}

// The decoder refused with `err`: true when that makes one error too many.
bool FrameSource::Impl::decoder_refused(int err) {
    errors_since_picture = true;
    last_error = err;
    return too_many_errors();
}

// Counts an error in a row; past kMaxErrors the rest counts as lost and
// decoding stops there (true).
bool FrameSource::Impl::too_many_errors() {
    if (++errors <= kMaxErrors) return false;
    gave_up = true;
    finish();
    return true;
}

// At the end of the stream: how long the last picture stays on screen.
void FrameSource::Impl::finish() {
    at_end = true;
    StreamEnd end;
    if (last_end != kNone) end.last_end = last_end;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : origin();
        end.stream_end = number(start + st->duration);
    }
    // A file cut off shows its last packet short, or an index that points
    // past the end of its data.
    bool index_past_data = false;
    const int64_t size = ic->pb ? avio_size(ic->pb) : -1;
    const int count = avformat_index_get_entries_count(st);
    if (size > 0 && count > 0) {
        const AVIndexEntry* e = avformat_index_get_entry(st, count - 1);
        index_past_data = e && e->pos + e->size > size;
    }
    end.clean = clean_eof && !corrupt && !errors_since_picture && !index_past_data;
    const std::optional<int64_t> hold = hold_until(end);
    hold_end = hold ? *hold : kNone;
}

void FrameSource::Impl::restart() {
    avcodec_flush_buffers(ctx);
    cur_valid = ahead_valid = shown = false;
    cur_n = ahead_n = kNone;
    at_end = draining = false;
    clean_eof = corrupt = false;
    errors = 0;
    errors_since_picture = false;
    last_error = 0;
    gave_up = false;
    last_n = last_end = hold_end = kNone;
    behind_valid = false;
    ++serials;
    landing = true;
    skipped_since_restart = false;
    key_seen = false;
    landing_key = kNone;
    packets_since_seek = 0;
    skipped.clear();
    converter.forget();
}

bool FrameSource::Impl::find_first_picture() {
    restart();
    landing = false;
    skip_below = skip_after = kNone;
    if (!decode_ahead()) return false;
    const int64_t ts = ahead->best_effort_timestamp;
    facts.first_pts = ts != AV_NOPTS_VALUE ? ts : origin();
    ahead_n = 0;
    last_n = 0;
    last_end = frames_lasting(ahead->pkt_duration, tb, facts.fps);
    positioned = true;
    return true;
}

// The next picture into `ahead`. False at the end.
bool FrameSource::Impl::decode_ahead() {
    int64_t n = 0;
    if (!decode(ahead, n)) return false;
    ahead_valid = true;
    ahead_n = n;
    ahead_serial = decoded_serial;
    return true;
}

// `ahead` becomes the current picture, and the current one the one behind it.
void FrameSource::Impl::take_ahead() {
    std::swap(behind, cur);
    std::swap(cur, ahead);
    behind_valid = cur_valid && facts.interlaced;
    behind_serial = cur_serial;
    // Progressive pictures need no neighbour: let the decoder have it back.
    if (!behind_valid) av_frame_unref(behind);
    cur_valid = true;
    cur_n = ahead_n;
    cur_serial = ahead_serial;
    ahead_valid = false;
    converter.forget();
}

// Positions the decoder on a keyframe at or before `target` and decodes the
// first picture from there into `ahead`. The seek aims at the target itself
// (demuxers land on the last keyframe shown at or before it); where one lands
// past it, it seeks again from further back.
void FrameSource::Impl::seek_to(int64_t target) {
    int64_t delta = 0;
    for (;;) {
        const int64_t from = std::max<int64_t>(target - delta, 0);
        const int64_t ts = timestamp(from);
        if (av_seek_frame(ic, stream, ts, AVSEEK_FLAG_BACKWARD) < 0 && from == 0)
            av_seek_frame(ic, stream, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        restart();
        positioned = true;
        const bool got = decode_ahead();
        if (got && ahead_n <= target) return;
        if (from == 0) {
            // Some demuxers cannot find the start by time (transport streams
            // land on a later keyframe), and an edit list can cut off the
            // keyframe that the first pictures refer to (MP4 lands on the
            // next one, past them): read from the first packet instead, by
            // byte or, where a demuxer seeks by time only, by a time before
            // every packet.
            const bool by_byte = !(ic->iformat->flags & AVFMT_NO_BYTE_SEEK);
            if (by_byte ? av_seek_frame(ic, -1, 0, AVSEEK_FLAG_BYTE) >= 0
                        : av_seek_frame(ic, stream, origin() - kBeforeEveryPacket,
                                        AVSEEK_FLAG_BACKWARD) >= 0) {
                restart();
                landing = false;  // the start of the file: everything counts
                positioned = true;
                decode_ahead();
            }
            return;
        }
        if (delta > (int64_t{1} << 40)) return;
        delta = delta < 16 ? 16 : delta * 2;
    }
}

// Whether seeking to `to` beats reading on from `from`: when the keyframe a
// seek would land on lies past `from`, a seek decodes fewer frames. Without
// an index that tells where the keyframes are, only a long way is sought.
bool FrameSource::Impl::keyframe_between(int64_t from, int64_t to) {
    if (avformat_index_get_entries_count(st) <= 0) return to - from > kForwardLimit;
    // Some indexes hold decoding times, a few frames before the keyframe is
    // shown; a keyframe found that much before `to` is one a seek reaches.
    const int i = av_index_search_timestamp(st, timestamp(to - kIndexLag), AVSEEK_FLAG_BACKWARD);
    if (i < 0) return false;
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    return e && number(e->timestamp) > from;
}

bool FrameSource::Impl::show(int64_t f, int64_t next) {
    shown = false;
    if (f < 0) return false;
    bool seek = !positioned;
    if (!seek) {
        if (cur_valid && f < cur_n) {
            seek = true;
        } else if (!cur_valid && ahead_valid && f < ahead_n) {
            // Only a picture past the target is at hand: the target is behind.
            seek = true;
        } else if (!at_end) {
            const int64_t at = ahead_valid ? ahead_n : cur_valid ? cur_n : kNone;
            if (at == kNone)
                seek = true;
            else if (f > at)
                seek = keyframe_between(at, f);
        }
    }
    if (seek) seek_to(f);
    // Deinterlacing looks at the pictures on either side of the one shown:
    // those are decoded too.
    const int64_t margin = facts.interlaced ? 1 : 0;
    skip_below = f - margin;
    skip_after = next > f ? f + margin : kNone;
    skip_until = next;
    for (;;) {
        if (!ahead_valid && (at_end || !decode_ahead())) break;
        if (ahead_n > f) break;
        take_ahead();
        if (!skipped.empty()) std::erase_if(skipped, [&](int64_t p) { return before_cur(p); });
    }
    const bool visible =
        cur_valid &&
        on_screen(cur_n, ahead_valid ? std::optional<int64_t>(ahead_n) : std::nullopt,
                  hold_end != kNone ? std::optional<int64_t>(hold_end) : std::nullopt, f);
    // A frame left undecoded on the way may be the one shown at f (a gap in
    // the timestamps after it), or pictures had to be counted: read the
    // stretch again with every frame.
    bool again = counts_pictures && skipped_since_restart;
    for (int64_t p : skipped) again = again || ((!cur_valid || after_cur(p)) && number(p) <= f);
    if (again && skip_allowed) {
        skip_allowed = false;
        seek_to(f);
        const bool ok = show(f, next);
        skip_allowed = true;
        return ok;
    }
    if (!visible) return false;
    shown = true;
    return true;
}

bool FrameSource::Impl::show_in(int64_t lo, int64_t hi, int64_t next) {
    lo = std::max<int64_t>(lo, 0);
    if (hi <= lo) return show(lo, next);
    // Which picture is chosen must not depend on where this decoder happened
    // to be: a keyframe inside the range is found by seeking to its end, and
    // only the index taken at the first call (not one grown while reading)
    // may say that no keyframe is there.
    if (!index_taken) take_index();
    const auto k = std::lower_bound(index_keys.begin(), index_keys.end(), lo - kIndexLag);
    if (!index_keys.empty() && (k == index_keys.end() || *k > hi)) return show(lo, next);
    seek_to(hi);
    if (ahead_valid && ahead_n >= lo && ahead_n <= hi) return show(ahead_n, next);
    return show(lo, next);
}

bool FrameSource::Impl::show_keyframe(int64_t k) {
    shown = false;
    if (k < 0) k = 0;
    if (!index_taken) take_index();
    // With the file's own index a demuxer lands on the last keyframe listed
    // at or before the time (by decoding times, where it keeps those, which
    // come no later). Others land near it by any packet's time, maybe past
    // the keyframe: they start a little before and read on.
    const int64_t from = file_index ? k : k - kKeyLeadIn;
    bool landed = false;
    if (from <= 0 && !file_index && !(ic->iformat->flags & AVFMT_NO_BYTE_SEEK))
        landed = av_seek_frame(ic, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
    if (!landed)
        landed = av_seek_frame(ic, stream, timestamp(std::max<int64_t>(from, 0)),
                               AVSEEK_FLAG_BACKWARD) >= 0;
    if (!landed && av_seek_frame(ic, stream, timestamp(std::max<int64_t>(from, 0)), 0) < 0)
        return false;
    restart();
    landing = false;
    positioned = false;  // a show() after this seeks afresh
    const bool got = decode_keyframe(k);
    if (!got) return false;
    cur_n = number(cur->best_effort_timestamp);
    cur_serial = ++serials;
    cur_valid = shown = true;
    ahead_valid = false;
    if (!facts.interlaced && deinterlacer->interlaced(cur)) facts.interlaced = true;
    converter.forget();
    return true;
}

// Decodes into `cur` the first keyframe from where the demuxer was sent that
// is shown no earlier than about `k`, every other packet skipped. False when
// none gives a picture with a timestamp.
bool FrameSource::Impl::decode_keyframe(int64_t k) {
    ctx->skip_frame = AVDISCARD_NONKEY;
    bool sent = false, ended = false, got = false;
    int packets = 0;
    for (;;) {
        const int ret = avcodec_receive_frame(ctx, cur);
        if (ret >= 0) {
            decoded_count.fetch_add(1, std::memory_order_relaxed);
            got = cur->best_effort_timestamp != AV_NOPTS_VALUE;
            break;
        }
        if (ret != AVERROR(EAGAIN) || ended) break;
        if (sent) {
            // Nothing else is sent: draining gives the keyframe's picture
            // now instead of after the pictures that would follow it.
            avcodec_send_packet(ctx, nullptr);
            ended = true;
            continue;
        }
        if (av_read_frame(ic, pkt) < 0) {
            avcodec_send_packet(ctx, nullptr);
            ended = true;
            continue;
        }
        const bool ours = pkt->stream_index == stream && pkt->size > 0;
        // Keyframes before k that the seek landed on are not decoded either.
        const bool early = pkt->pts != AV_NOPTS_VALUE && number(pkt->pts) < k - kIndexLag;
        if (ours && (pkt->flags & AV_PKT_FLAG_KEY) && !early) {
            sent = avcodec_send_packet(ctx, pkt) >= 0;
        } else if (ours && ++packets > kLandingPatience) {
            av_packet_unref(pkt);
            break;
        }
        av_packet_unref(pkt);
    }
    ctx->skip_frame = AVDISCARD_DEFAULT;
    // The decoder drained or was left mid-way: the next use starts afresh.
    avcodec_flush_buffers(ctx);
    return got;
}

// The keyframes that the file's own index lists, as frame numbers (of their
// decoding times for some formats: kIndexLag early). Empty when the demuxer
// builds its index while reading, which would make it depend on the past.
void FrameSource::Impl::take_index() {
    index_taken = true;
    if (ic->iformat->flags & AVFMT_GENERIC_INDEX) return;
    // Some demuxers read the index (Matroska's cues) only when first asked
    // to seek: seek to the start, and let the next show() seek again.
    av_seek_frame(ic, stream, origin(), AVSEEK_FLAG_BACKWARD);
    restart();
    positioned = false;
    const int count = avformat_index_get_entries_count(st);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && (e->flags & AVINDEX_KEYFRAME)) index_keys.push_back(number(e->timestamp));
    }
    std::sort(index_keys.begin(), index_keys.end());
    // MP4 and QuickTime, Matroska's cues and AVI keep one in the file; other
    // demuxers only note what they have read or sought. A file's index that
    // stops early (fragments, Matroska without cues) was grown while reading.
    const std::string name = ic->iformat->name;
    const bool kept = name.starts_with("mov,") || name.starts_with("matroska") || name == "avi";
    file_index = kept && !index_keys.empty() && index_keys.back() * 2 >= facts.frame_count;
}

// The current picture as shown: deinterlaced where it is interlaced, else
// (and where the filter takes no such pictures) as decoded.
const AVFrame* FrameSource::Impl::shown_picture() {
    if (!deinterlacer->interlaced(cur)) return cur;
    const bool prev = behind_valid && behind_serial == cur_serial - 1;
    const bool next = ahead_valid && ahead_serial == cur_serial + 1;
    const AVFrame* whole =
        deinterlacer->picture(prev ? behind : nullptr, cur, next ? ahead : nullptr, cur_serial,
                              ctx->coded_width, ctx->coded_height);
    return whole ? whole : cur;
}

bool FrameSource::Impl::can_convert(const AVFrame* f) {
    if (!converter.ready()) {
        if (converter_failed) return false;
        converter_failed =
            !converter.set_up(f, ctx->coded_width, ctx->coded_height, facts.stored, st);
        if (converter_failed) return false;
    }
    // A picture that the fixed conversion does not fit has no pixels to give.
    return converter.fits(f);
}

FrameSource::FrameSource() = default;
FrameSource::~FrameSource() = default;
FrameSource::FrameSource(FrameSource&&) noexcept = default;
FrameSource& FrameSource::operator=(FrameSource&&) noexcept = default;

platform::Result<void> FrameSource::open(const std::string& path, const Facts* known, int threads) {
    impl_ = std::make_unique<Impl>();
    platform::Result<void> opened = impl_->open(path, known, threads);
    if (!opened) impl_.reset();
    return opened;
}

void FrameSource::release() {
    impl_.reset();
}

const Facts& FrameSource::facts() const {
    return impl_->facts;
}

bool FrameSource::show(int64_t f, int64_t next) {
    return impl_ && impl_->show(f, next);
}

bool FrameSource::show_in(int64_t lo, int64_t hi, int64_t next) {
    return impl_ && impl_->show_in(lo, hi, next);
}

bool FrameSource::show_keyframe(int64_t k) {
    return impl_ && impl_->show_keyframe(k);
}

bool FrameSource::keyframes_indexed() {
    if (!impl_) return false;
    if (!impl_->index_taken) impl_->take_index();
    return impl_->file_index;
}

const std::vector<int64_t>& FrameSource::indexed_keyframes() {
    static const std::vector<int64_t> none;
    if (!impl_) return none;
    Impl& r = *impl_;
    if (!r.index_taken) r.take_index();
    if (r.shown_keys.empty() && !r.index_keys.empty()) {
        // An index of decoding times lists the first picture, a keyframe
        // shown at 0, a few frames early; the others by as many, as a rule.
        const int64_t early = r.index_keys.front();
        const int64_t shift = early < 0 && early >= -kIndexLag ? -early : 0;
        for (int64_t k : r.index_keys) r.shown_keys.push_back(k + shift);
    }
    return r.shown_keys;
}

int64_t FrameSource::current() const {
    return impl_ && impl_->shown ? impl_->cur_n : -1;
}

int FrameSource::threads() const {
    return impl_ && impl_->ctx ? impl_->ctx->thread_count : 0;
}

int64_t FrameSource::position() const {
    if (!impl_ || !impl_->positioned) return -1;
    const Impl& r = *impl_;
    if (r.ahead_valid) return r.ahead_n;
    if (r.cur_valid) return r.cur_n;
    return -1;
}

bool FrameSource::sample(int w, int h, uint8_t* dst, size_t step) {
    if (!impl_ || !impl_->shown) return false;
    const AVFrame* f = impl_->shown_picture();
    if (!impl_->can_convert(f)) return false;
    if (w < 1 || h < 1) return true;
    return impl_->converter.sample(f, impl_->facts.orientation, w, h, dst, step);
}

bool FrameSource::picture(cv::Mat& out) {
    if (!impl_ || !impl_->shown) return false;
    const AVFrame* f = impl_->shown_picture();
    return impl_->can_convert(f) && impl_->converter.picture(f, impl_->facts.orientation, out);
}

std::optional<std::string> FrameSource::no_picture() const {
    if (!impl_ || impl_->no_picture.empty()) return std::nullopt;
    return impl_->no_picture;
}

// After the decoder gave no picture: why, from its last refusal.
std::string FrameSource::Impl::no_picture_reason() const {
    std::string codec = avcodec_get_name(st->codecpar->codec_id);
    for (char& c : codec) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const int err = last_error;
    std::string why = "the " + codec + " stream holds no picture";
    if (err == AVERROR_INVALIDDATA) {
        why = "invalid data in the " + codec + " stream";
    } else if (err != 0) {
        why = "the " + codec + " decoder failed: " + error_text(err);
    }
    return "no picture could be decoded: " + why;
}

bool FrameSource::converts_rows() const {
    return impl_ && impl_->converter.ready() && impl_->converter.converts_rows();
}

int64_t pictures_decoded() {
    return decoded_count.load(std::memory_order_relaxed);
}

std::vector<int64_t> keyframe_numbers(const std::string& path) {
    quiet_library_logs();
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return {};
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return {};
    std::vector<int64_t> keys;
    AVPacket* pkt = av_packet_alloc();
    if (pkt && avformat_find_stream_info(ic, nullptr) >= 0) {
        const int first = first_video_stream(ic);
        if (first >= 0) {
            AVStream* st = ic->streams[first];
            const double tb = r2d(st->time_base);
            const double fps = reported_fps(st, picture_rate(ic, first));
            int64_t origin = st->start_time != AV_NOPTS_VALUE ? st->start_time : kNone;
            while (av_read_frame(ic, pkt) >= 0) {
                if (pkt->stream_index == first && pkt->pts != AV_NOPTS_VALUE) {
                    if (origin == kNone) origin = pkt->pts;
                    if (pkt->flags & AV_PKT_FLAG_KEY)
                        keys.push_back(frame_number(pkt->pts, origin, tb, fps));
                }
                av_packet_unref(pkt);
            }
            std::sort(keys.begin(), keys.end());
        }
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return keys;
}

}  // namespace video
