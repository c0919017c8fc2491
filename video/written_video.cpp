/*
 * Reads a finished video back packet by packet and, in the same pass, can remux its video stream
 * into a second file. The count is stored only once reading has reached the end of the file, so an
 * earlier return leaves -1. Trouble with the copy merely stops the copying, and counting goes on.
 * The overload for outputs keeps its links alive around that pass, and the shortfall text looks at
 * the free space at the moment it is asked for.
 */
#include "video/written_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/error.h"
#include "platform/paths.h"
#include "video/output_link.h"

namespace video {
namespace {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// Freeing the context does not close its file, so that comes first. After a finished copy `pb` is
// already null and is not closed twice.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Opens the copy; null when it cannot be made.
std::unique_ptr<AVFormatContext, OutputCloser> open_copy(const std::string& to,
                                                         const AVStream* from) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, to.c_str()) < 0 || raw == nullptr)
        return nullptr;
    std::unique_ptr<AVFormatContext, OutputCloser> out(raw);
    AVStream* s = avformat_new_stream(out.get(), nullptr);
    if (s == nullptr || avcodec_parameters_copy(s->codecpar, from->codecpar) < 0) return nullptr;
    // Keep the writer's tag where this container takes it (hvc1 over hev1).
    const AVCodecTag* const* tags = out->oformat->codec_tag;
    // With tag 0 the muxer picks its own; a tag foreign to the container could make writing the
    // header fail.
    if (tags == nullptr ||
        av_codec_get_id(tags, from->codecpar->codec_tag) != from->codecpar->codec_id)
        s->codecpar->codec_tag = 0;
    // Only a wish: writing the header may change the time base, so packets are rescaled to
    // whatever the stream has by then.
    s->time_base = from->time_base;
    s->avg_frame_rate = from->avg_frame_rate;
    s->r_frame_rate = from->r_frame_rate;
    if (avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int header = avformat_write_header(out.get(), &options);
    // The header call leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (header < 0) return nullptr;
    return out;
}

}  // namespace

bool index_can_move(const std::string& name) {
    std::string ext = std::filesystem::path(name).extension().string();
    // Taking `unsigned char` keeps bytes above 127 from reaching `tolower` as negative values,
    // which is undefined.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".mp4" || ext == ".mov" || ext == ".m4v";
}

VideoCheck check_video(const std::string& path, const std::string& copy_to) {
    VideoCheck result;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return result;
    std::unique_ptr<AVFormatContext, InputCloser> in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return result;
    const int video = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return result;
    const AVStream* stream = in->streams[video];

    std::unique_ptr<AVFormatContext, OutputCloser> out;
    if (!copy_to.empty()) out = open_copy(copy_to, stream);
    bool copying = out != nullptr;

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return result;
    int64_t count = 0;
    int err = 0;
    while ((err = av_read_frame(in.get(), packet.get())) >= 0) {
        if (packet->stream_index == video) {
            ++count;
            if (copying) {
                // The copy has a single stream, number 0, whatever the number in the source.
                packet->stream_index = 0;
                av_packet_rescale_ts(packet.get(), stream->time_base, out->streams[0]->time_base);
                packet->pos = -1;
                // This call takes over the packet's data and leaves it blank, so the unref below
                // matters for the packets that were not handed on.
                if (av_interleaved_write_frame(out.get(), packet.get()) < 0) copying = false;
            }
        }
        av_packet_unref(packet.get());
    }
    // A read error before the end means the file is damaged: not all was counted.
    if (err != AVERROR_EOF) return result;
    result.packets = count;
    // The trailer writes the index and moves it to the front. Write errors may surface only here,
    // in `pb->error` or on closing, so all three must pass.
    if (copying && av_write_trailer(out.get()) == 0 && out->pb->error == 0) {
        result.copied = avio_closep(&out->pb) == 0;
    }
    return result;
}

VideoCheck check_video(const OpenOutput& file, const OpenOutput* copy_to) {
    // The copy's muxer reads its file again by name to move the index: the
    // links stay until it is done.
    const OutputLink read(file);
    const auto copy = copy_to ? std::make_unique<OutputLink>(*copy_to) : nullptr;
    return check_video(read.path(), copy ? copy->path() : std::string());
}

std::string shortfall_reason(const std::string& path, int64_t packets, int64_t frames) {
    const std::string folder = platform::folder_of(path);
    struct statvfs fs {};
    // Less than 1 MiB left counts as full: 200 free blocks of 4096 bytes (819200) do, 300
    // (1228800) do not. If `statvfs` fails, the disk is not mentioned.
    const bool full = statvfs(folder.c_str(), &fs) == 0 &&
                      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < (1u << 20);
    std::string text = packets < 0 ? "the written file cannot be read back"
                                   : "only " + std::to_string(packets) + " of " +
                                         std::to_string(frames) + " frames reached the file";
    if (full) text += ": " + platform::describe_errno(ENOSPC, path);
    return text;
}

}  // namespace video
