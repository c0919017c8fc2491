/*
 * Wraps FFmpeg's demuxer and muxer for a one-stream copy. The constructor opens the input and
 * prepares the output stream, start() opens the file and writes the header, next() and write()
 * pass one reused packet along, and finish() writes the trailer. Callers check ok() before using
 * the streams.
 */
#include "testkit/stream_copy.h"

namespace testkit {

StreamCopy::StreamCopy(const std::string& in, const std::string& out, const char* format)
    : path_(out), packet_(av_packet_alloc()) {
    ok_ = packet_ && avformat_open_input(&in_, in.c_str(), nullptr, nullptr) >= 0 &&
          avformat_find_stream_info(in_, nullptr) >= 0 && in_->nb_streams > 0 &&
          avformat_alloc_output_context2(&out_, nullptr, format, out.c_str()) >= 0;
    stream_ = ok_ ? avformat_new_stream(out_, nullptr) : nullptr;
    ok_ = stream_ && avcodec_parameters_copy(stream_->codecpar, in_->streams[0]->codecpar) >= 0;
    // A tag from the input's container may be invalid in the output's; zero lets the muxer choose.
    if (ok_) stream_->codecpar->codec_tag = 0;
}

StreamCopy::~StreamCopy() {
    av_dict_free(&options_);
    av_packet_free(&packet_);
    if (out_) avio_closep(&out_->pb);
    avformat_free_context(out_);
    avformat_close_input(&in_);
}

bool StreamCopy::start() {
    return ok_ && avio_open(&out_->pb, path_.c_str(), AVIO_FLAG_WRITE) >= 0 &&
           avformat_write_header(out_, &options_) >= 0;
}

AVPacket* StreamCopy::next() {
    // Drops the previous packet's data, so a pointer from next() holds good until the following
    // call.
    av_packet_unref(packet_);
    while (av_read_frame(in_, packet_) >= 0) {
        if (packet_->stream_index == 0) return packet_;
        av_packet_unref(packet_);
    }
    return nullptr;
}

bool StreamCopy::write(AVPacket* packet) {
    packet->stream_index = stream_->index;
    return av_interleaved_write_frame(out_, packet) >= 0;
}

bool StreamCopy::finish() {
    return av_write_trailer(out_) >= 0;
}

}  // namespace testkit
