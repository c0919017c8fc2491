/*
 * Finds out why a source cannot be read or an output cannot be written, and words it for the user.
 * check_source separates a missing file from other system errors, then tries a real open.
 * writer_problem takes a failed opening and tests the likely causes from the outside in:
 * container, fourcc, encoder, and the fit of codec and container. Only when none of these explains
 * it does the libraries' own text serve as the reason.
 */
#include "video/media_reasons.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "video/ffmpeg_log.h"
#include "video/frame_source.h"

namespace video {
namespace {

// Packs four characters with the first in the lowest byte, as FFmpeg's tags are: "FFV1" becomes
// 0x31564646. The code must have at least four characters, and the unsigned cast keeps bytes above
// 127 from spreading their sign bit.
uint32_t tag_of(const std::string& code) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(code[i]);
    return v;
}

std::string code_of(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((tag >> (8 * i)) & 0xff);
    return s;
}

// Letters and digits only, which also keeps codes with a blank in them out of the space-separated
// list.
bool printable(const std::string& code) {
    for (unsigned char c : code)
        if (!std::isalnum(c)) return false;
    return true;
}

// The codec the writer takes a code for: the container's own tags first, then
// the AVI and QuickTime ones, in the code's case and in upper case.
AVCodecID codec_for(const AVOutputFormat* format, const std::string& code) {
    const AVCodecTag* const fallback[] = {avformat_get_riff_video_tags(),
                                          avformat_get_mov_video_tags(), nullptr};
    std::string upper = code;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The code as typed goes through both sets of tables before the upper-case form is tried, so
    // an exact spelling wins.
    for (const std::string& c : {code, upper}) {
        if (format->codec_tag != nullptr) {
            const AVCodecID id = av_codec_get_id(format->codec_tag, tag_of(c));
            if (id != AV_CODEC_ID_NONE) return id;
        }
        const AVCodecID id = av_codec_get_id(fallback, tag_of(c));
        if (id != AV_CODEC_ID_NONE) return id;
    }
    return AV_CODEC_ID_NONE;
}

// A negative answer, where libavformat does not know, counts as no here, so the list offers only
// combinations it confirms.
bool container_takes(const AVOutputFormat* format, AVCodecID id) {
    return avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL) == 1;
}

// Codes of the codecs this build can encode into `format`, one per codec.
std::string usable_codes(const AVOutputFormat* format) {
    // Two separate lists, so that the AVI tag is preferred and the QuickTime one is used only when
    // there is none.
    const AVCodecTag* const riff[] = {avformat_get_riff_video_tags(), nullptr};
    const AVCodecTag* const mov[] = {avformat_get_mov_video_tags(), nullptr};
    std::set<int> seen;
    std::set<std::string> listed;
    std::string list;
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
        if (!av_codec_is_encoder(codec) || codec->type != AVMEDIA_TYPE_VIDEO) continue;
        // Several encoders can serve one codec, so a codec already listed is skipped.
        if (seen.count(codec->id) || !container_takes(format, codec->id)) continue;
        unsigned int tag = 0;
        if (!av_codec_get_tag2(riff, codec->id, &tag) && !av_codec_get_tag2(mov, codec->id, &tag))
            continue;
        const std::string code = code_of(tag);
        // A code that another codec has already put on the list is not repeated.
        if (tag == 0 || !printable(code) || !listed.insert(code).second) continue;
        seen.insert(codec->id);
        list += (list.empty() ? "" : " ") + code;
    }
    return list;
}

}  // namespace

platform::Result<void> check_source(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return platform::Problem{platform::Problem::Kind::kBadInput, "no such file"};
        return platform::Problem{platform::Problem::Kind::kIo, std::strerror(err), err};
    }
    quiet_library_logs();
    // Opening the source is the test itself; the object goes away on return and only the result is
    // kept.
    video::FrameSource source;
    return source.open(path);
}

std::string writer_problem(const std::string& path, const std::string& fourcc,
                           const std::string& library_text) {
    // Guesses by the file name alone, so it works even though the output could not be opened.
    const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
    if (format == nullptr) {
        const std::string ext = std::filesystem::path(path).extension().string();
        return ext.empty() ? "the name has no extension to choose a container by"
                           : "FFmpeg knows no container for the extension " + ext;
    }
    const std::string codes = usable_codes(format);
    const std::string offer = "; this build writes " + std::string(format->name) +
                              " with fourcc=" + (codes.empty() ? std::string("(none)") : codes);
    if (fourcc.size() >= 4) {
        const AVCodecID id = codec_for(format, fourcc.substr(0, 4));
        if (id == AV_CODEC_ID_NONE)
            return "fourcc=" + fourcc.substr(0, 4) + " names no codec FFmpeg knows" + offer;
        const char* name = avcodec_get_name(id);
        if (avcodec_find_encoder(id) == nullptr)
            return "this build has no encoder for " + std::string(name) + offer;
        // Only a definite no is reported as a misfit. A negative answer means unknown, and falls
        // through to the libraries' text.
        if (avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL) == 0)
            return std::string(format->name) + " files cannot hold " + name + offer;
    }
    // The codec and container fit: the libraries' own words say the rest.
    std::string text = library_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Keeps the last line. Trailing newlines and blanks were cut first, since otherwise "a\nb\n"
    // would yield an empty line instead of "b".
    const size_t last = text.rfind('\n');
    if (last != std::string::npos) text = text.substr(last + 1);
    text = plain_library_text(text);
    return text.empty() ? "the video writer refused it" : text;
}

}  // namespace video
