/*
 * Gathers the facts of a media file in one pass over its streams, after checking that the path
 * leads to a regular file that libavformat can open. Audio and subtitle streams are all listed,
 * while the video facts come from the one stream that first_video_stream() picks. The shown size
 * is worked out by the geometry helpers from the stored size, pixel aspect and display matrix. A
 * failed check returns a Problem and drops whatever was gathered.
 */
#include "video/media_facts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dovi_meta.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "video/geometry.h"
#include "video/pictures.h"

namespace {

struct CloseInput {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

std::string codec_text(const AVCodecParameters* par) {
    std::string text = avcodec_get_name(par->codec_id);
    if (const char* profile = avcodec_profile_name(par->codec_id, par->profile))
        text += std::string(" (") + profile + ")";
    return text;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A Dolby Vision record leads the text, and the transfer is added if it is PQ or HLG: profile 8
// over PQ gives "Dolby Vision profile 8 + HDR10". Without a record the transfer's name stands
// alone, or an empty string.
std::string hdr_format(const AVCodecParameters* par, const AVStream* s) {
    const char* transfer = par->color_trc == AVCOL_TRC_SMPTE2084      ? "HDR10"
                           : par->color_trc == AVCOL_TRC_ARIB_STD_B67 ? "HLG"
                                                                      : "";
    const auto* dovi = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(
        av_stream_get_side_data(s, AV_PKT_DATA_DOVI_CONF, nullptr));
    if (!dovi) return transfer;
    std::string text = "Dolby Vision profile " + std::to_string(dovi->dv_profile);
    if (*transfer) text += std::string(" + ") + transfer;
    return text;
}

}  // namespace

platform::Result<MediaFacts> read_media_facts(const std::string& path) {
    auto fail = [](const char* reason) {
        return platform::Problem{platform::Problem::Kind::kBadInput, reason};
    };
    MediaFacts facts;
    facts.name = base_name(path);
    struct stat st {};
    // Checked before libavformat sees the path, so that a missing file or a folder gets its own
    // reason instead of "not a media file".
    if (::stat(path.c_str(), &st) != 0) return fail("no such file");
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    facts.size = st.st_size;

    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return fail("not a media file");
    // Owned only from here on: avformat_open_input() frees the context itself when it fails. Every
    // later return closes the input.
    std::unique_ptr<AVFormatContext, CloseInput> input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return fail("not a media file");

    // The duration counts in units of AV_TIME_BASE, a millionth of a second: 12500000 gives 12.5.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        facts.duration = static_cast<double>(input->duration) / AV_TIME_BASE;
    facts.bit_rate = input->bit_rate > 0 ? input->bit_rate : 0;
    if (const AVDictionaryEntry* title = av_dict_get(input->metadata, "title", nullptr, 0))
        facts.title = title->value;

    // The stream and rate that the frame source takes.
    const int chosen = video::first_video_stream(input.get());
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* s = input->streams[i];
        const AVCodecParameters* par = s->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO || par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            AudioFacts a;
            a.codec = codec_text(par);
            if (const AVDictionaryEntry* lang = av_dict_get(s->metadata, "language", nullptr, 0))
                if (std::string(lang->value) != "und") a.language = lang->value;
            (par->codec_type == AVMEDIA_TYPE_AUDIO ? facts.audio : facts.subtitles).push_back(a);
            continue;
        }
        // Passes over cover pictures, further video streams and data streams.
        if (static_cast<int>(i) != chosen) continue;
        facts.video_codec = codec_text(par);
        facts.stored_width = par->width;
        facts.stored_height = par->height;
        // May open the file a second time to measure timestamps, where the rates in the headers
        // are doubtful.
        facts.fps = video::picture_rate(input.get(), chosen).fps;
        const AVRational sar = av_guess_sample_aspect_ratio(input.get(), s, nullptr);
        size_t matrix_size = 0;
        const uint8_t* matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
        // Side data shorter than nine 32-bit values is passed as null, which leaves the picture
        // upright, so the matrix is not read past its end.
        const video::Orientation turn = video::orientation_from_matrix(
            matrix && matrix_size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(matrix)
                                                         : nullptr);
        // 720 x 576 with a pixel aspect of 16:15 is shown as 768 x 576, and with a quarter turn as
        // 576 x 768. An unknown aspect, 0/1, counts as square.
        const video::Size shown =
            video::display_size({par->width, par->height}, sar.num, sar.den, turn);
        facts.display_width = shown.width;
        facts.display_height = shown.height;
        facts.hdr = hdr_format(par, s);
    }
    // `chosen` is then -1, which matches no stream index, so the loop has filled in no video
    // facts.
    if (chosen < 0) return fail("no video stream");
    return facts;
}
