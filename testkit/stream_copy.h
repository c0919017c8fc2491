// The first stream of a file copied packet by packet into a new file, for
// the helpers that make files no encoder writes. Everything it opened is
// closed with it.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace testkit {

class StreamCopy {
  public:
    // `format` names the muxer; null takes it from the output's name. The
    // output stream has the input's parameters, its codec tag cleared.
    StreamCopy(const std::string& in, const std::string& out, const char* format);
    ~StreamCopy();
    StreamCopy(const StreamCopy&) = delete;
    StreamCopy& operator=(const StreamCopy&) = delete;

    bool ok() const { return ok_; }
    AVStream* input_stream() const { return in_->streams[0]; }
    AVStream* output_stream() const { return stream_; }
    AVFormatContext* output() const { return out_; }
    AVDictionary** options() { return &options_; }

    // Opens the output and writes its header, once the stream is set up.
    bool start();
    // The next packet of the first stream, or null at the end.
    AVPacket* next();
    // Writes a packet that next() gave.
    bool write(AVPacket* packet);
    bool finish();

  private:
    std::string path_;
    AVFormatContext* in_ = nullptr;
    AVFormatContext* out_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVDictionary* options_ = nullptr;
    bool ok_ = false;
};

}  // namespace testkit
