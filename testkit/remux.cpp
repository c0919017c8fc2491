#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "testkit/testkit.h"

namespace testkit {

bool remux_with_side_data(const std::string& in, const std::string& out, int type, const void* data,
                          size_t size) {
    AVFormatContext* ic = nullptr;
    AVFormatContext* oc = nullptr;
    AVPacket* pkt = av_packet_alloc();
    bool ok = pkt && avformat_open_input(&ic, in.c_str(), nullptr, nullptr) >= 0 &&
              avformat_find_stream_info(ic, nullptr) >= 0 &&
              avformat_alloc_output_context2(&oc, nullptr, "mp4", out.c_str()) >= 0;
    AVStream* os = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    ok = os && avcodec_parameters_copy(os->codecpar, ic->streams[0]->codecpar) >= 0;
    if (ok) {
        // Some side data (Dolby Vision's record) is written only then.
        oc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        os->codecpar->codec_tag = 0;
        os->time_base = ic->streams[0]->time_base;
        auto* side = av_stream_new_side_data(os, static_cast<AVPacketSideDataType>(type), size);
        if (side) std::memcpy(side, data, size);
        ok = side && avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(oc, nullptr) >= 0;
    }
    while (ok && av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == 0) {
            av_packet_rescale_ts(pkt, ic->streams[0]->time_base, os->time_base);
            ok = av_interleaved_write_frame(oc, pkt) >= 0;
        }
        av_packet_unref(pkt);
    }
    if (ok) ok = av_write_trailer(oc) >= 0;
    av_packet_free(&pkt);
    if (oc) avio_closep(&oc->pb);
    avformat_free_context(oc);
    avformat_close_input(&ic);
    return ok;
}

bool remux_with_garbage(const std::string& in, const std::string& out, int first_bad, int end_bad,
                        const std::string& muxer_options) {
    AVFormatContext* ic = nullptr;
    AVFormatContext* oc = nullptr;
    AVDictionary* opts = nullptr;
    AVPacket* pkt = av_packet_alloc();
    bool ok = pkt && avformat_open_input(&ic, in.c_str(), nullptr, nullptr) >= 0 &&
              avformat_find_stream_info(ic, nullptr) >= 0 &&
              avformat_alloc_output_context2(&oc, nullptr, nullptr, out.c_str()) >= 0 &&
              av_dict_parse_string(&opts, muxer_options.c_str(), "=", ":", 0) >= 0;
    AVStream* os = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    ok = os && avcodec_parameters_copy(os->codecpar, ic->streams[0]->codecpar) >= 0;
    if (ok) {
        os->codecpar->codec_tag = 0;
        os->time_base = ic->streams[0]->time_base;
        ok = avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(oc, &opts) >= 0;
    }
    uint32_t state = 2463534242u;  // xorshift: the same garbage every run
    for (int n = 0; ok && av_read_frame(ic, pkt) >= 0; av_packet_unref(pkt)) {
        if (pkt->stream_index != 0) continue;
        const int number = n++;
        if (number >= first_bad && number < end_bad && av_packet_make_writable(pkt) >= 0) {
            for (int i = 0; i < pkt->size; ++i) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                pkt->data[i] = static_cast<uint8_t>(state);
            }
        }
        av_packet_rescale_ts(pkt, ic->streams[0]->time_base, os->time_base);
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
    }
    if (ok) ok = av_write_trailer(oc) >= 0;
    av_dict_free(&opts);
    av_packet_free(&pkt);
    if (oc) avio_closep(&oc->pb);
    avformat_free_context(oc);
    avformat_close_input(&ic);
    return ok;
}

bool remux_without_rate(const std::string& in, const std::string& out) {
    AVFormatContext* ic = nullptr;
    AVFormatContext* oc = nullptr;
    AVDictionary* options = nullptr;
    AVPacket* pkt = av_packet_alloc();
    bool ok = pkt && avformat_open_input(&ic, in.c_str(), nullptr, nullptr) >= 0 &&
              avformat_find_stream_info(ic, nullptr) >= 0 &&
              avformat_alloc_output_context2(&oc, nullptr, nullptr, out.c_str()) >= 0;
    AVStream* os = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    ok = os && avcodec_parameters_copy(os->codecpar, ic->streams[0]->codecpar) >= 0;
    if (ok) {
        os->codecpar->codec_tag = 0;
        os->time_base = AVRational{1, 1000};
        // FLV would write the rate into its metadata.
        av_dict_set(&options, "flvflags", "no_metadata", 0);
        ok = avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(oc, &options) >= 0;
    }
    while (ok && av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == 0) {
            av_packet_rescale_ts(pkt, ic->streams[0]->time_base, os->time_base);
            pkt->duration = 0;
            ok = av_interleaved_write_frame(oc, pkt) >= 0;
        }
        av_packet_unref(pkt);
    }
    if (ok) ok = av_write_trailer(oc) >= 0;
    av_dict_free(&options);
    av_packet_free(&pkt);
    if (oc) avio_closep(&oc->pb);
    avformat_free_context(oc);
    avformat_close_input(&ic);
    return ok;
}

}  // namespace testkit
