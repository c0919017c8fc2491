/*
 * Copies the first stream of a file into a new container without decoding it, changing one thing
 * on the way: side data, packet bytes, the declared rate or the timestamps. Each function drives a
 * StreamCopy in the same order: ok(), the output stream's settings, start() for the header, next()
 * and write() until the packets end, then finish(). Settings go in before start(), because the
 * header is written from them. Timestamps are rescaled after it, because a muxer may replace the
 * time base it was asked for.
 */
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "testkit/stream_copy.h"
#include "testkit/testkit.h"

namespace testkit {

bool remux_with_side_data(const std::string& in, const std::string& out, int type, const void* data,
                          size_t size) {
    StreamCopy copy(in, out, "mp4");
    if (!copy.ok()) return false;
    // Some side data (Dolby Vision's record) is written only then.
    copy.output()->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    AVStream* os = copy.output_stream();
    os->time_base = copy.input_stream()->time_base;
    // The stream owns the buffer this returns, so it is filled in place and not freed here.
    auto* side = av_stream_new_side_data(os, static_cast<AVPacketSideDataType>(type), size);
    if (!side) return false;
    std::memcpy(side, data, size);
    if (!copy.start()) return false;
    while (AVPacket* pkt = copy.next()) {
        av_packet_rescale_ts(pkt, copy.input_stream()->time_base, os->time_base);
        if (!copy.write(pkt)) return false;
    }
    return copy.finish();
}

bool remux_with_garbage(const std::string& in, const std::string& out, int first_bad, int end_bad,
                        const std::string& muxer_options) {
    StreamCopy copy(in, out, nullptr);
    // Options are key=value pairs joined by colons, as in "a=1:b=2"; text that does not parse ends
    // the remux before anything is written.
    if (!copy.ok() || av_dict_parse_string(copy.options(), muxer_options.c_str(), "=", ":", 0) < 0)
        return false;
    AVStream* os = copy.output_stream();
    os->time_base = copy.input_stream()->time_base;
    if (!copy.start()) return false;
    uint32_t state = 2463534242u;  // xorshift: the same garbage every run
    for (int number = 0; AVPacket* pkt = copy.next(); ++number) {
        // Counts packets from 0 in stored order, end excluded: 2 and 4 spoil packets 2 and 3. Size
        // and timestamps stay as they were. The data may be shared with other references, hence
        // the writable copy first.
        if (number >= first_bad && number < end_bad && av_packet_make_writable(pkt) >= 0) {
            for (int i = 0; i < pkt->size; ++i) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                pkt->data[i] = static_cast<uint8_t>(state);
            }
        }
        av_packet_rescale_ts(pkt, copy.input_stream()->time_base, os->time_base);
        if (!copy.write(pkt)) return false;
    }
    return copy.finish();
}

bool remux_without_rate(const std::string& in, const std::string& out) {
    StreamCopy copy(in, out, nullptr);
    if (!copy.ok()) return false;
    AVStream* os = copy.output_stream();
    os->time_base = AVRational{1, 1000};
    // FLV would write the rate into its metadata.
    av_dict_set(copy.options(), "flvflags", "no_metadata", 0);
    if (!copy.start()) return false;
    while (AVPacket* pkt = copy.next()) {
        av_packet_rescale_ts(pkt, copy.input_stream()->time_base, os->time_base);
        // A duration would give the frame interval away just as a declared rate does.
        pkt->duration = 0;
        if (!copy.write(pkt)) return false;
    }
    return copy.finish();
}

bool remux_cut_by_edit_list(const std::string& in, const std::string& out, int frames) {
    StreamCopy copy(in, out, "mp4");
    if (!copy.ok()) return false;
    AVStream* is = copy.input_stream();
    AVStream* os = copy.output_stream();
    os->time_base = is->time_base;
    const AVRational rate = is->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0 || !copy.start()) return false;
    // The length of `frames` pictures in input ticks: 1 picture at 25/1 in a time base of 1/12800
    // is 512 ticks. The rate is a divisor here, so an unknown one was refused above.
    const int64_t shift = av_rescale_q(frames, av_inv_q(rate), is->time_base);
    while (AVPacket* pkt = copy.next()) {
        // Both times move by the same shift, which keeps the packets' order and each gap between
        // decoding and display. In a stream that starts at 0, the first `frames` pictures land
        // below zero.
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= shift;
        av_packet_rescale_ts(pkt, is->time_base, os->time_base);
        if (!copy.write(pkt)) return false;
    }
    return copy.finish();
}

}  // namespace testkit
