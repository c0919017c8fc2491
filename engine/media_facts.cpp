/*
 * Reads a file's facts from the file system and libavformat, then words them as header lines.
 * read_media_facts fills a MediaFacts and header_lines turns it into text; that struct is all they
 * share. Facts that could not be found keep their defaults, which the text side shows as "unknown"
 * or leaves out. Strings taken from the file pass through printable() on their way into a line.
 */
#include "media_facts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "geometry.h"
#include "pictures.h"

namespace {

struct CloseInput {
    // avformat_close_input wants the pointer's address in order to clear it; the local copy
    // serves, since unique_ptr drops its own.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

std::string codec_text(const AVCodecParameters* par) {
    std::string text = avcodec_get_name(par->codec_id);
    // The profile name is null when the codec has none or it is not known; then the codec name
    // stands alone.
    if (const char* profile = avcodec_profile_name(par->codec_id, par->profile))
        text += std::string(" (") + profile + ")";
    return text;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Thousands separated by commas, whatever the locale says.
std::string grouped(int64_t n) {
    // Negated as unsigned, because the magnitude of INT64_MIN does not fit in an int64_t.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const std::string digits = std::to_string(magnitude);
    std::string out = n < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1572864 breaks with 6 and
        // with 3 left, giving 1,572,864.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

// `facts` is reset first, so nothing survives from an earlier file. On failure it may be partly
// filled, with the name at least; `why` is written only then and may be null.
bool read_media_facts(const std::string& path, MediaFacts& facts, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    facts = MediaFacts{};
    facts.name = base_name(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("no such file");
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    facts.size = st.st_size;

    AVFormatContext* raw = nullptr;
    // A failed open frees the context itself, so ownership passes to `input` only after success.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return fail("not a media file");
    std::unique_ptr<AVFormatContext, CloseInput> input(raw);
    // Some formats describe their streams only in the packets, so a few are read to complete the
    // parameters used below.
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return fail("not a media file");

    // The container's duration counts in units of 1 / AV_TIME_BASE second.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        facts.duration = static_cast<double>(input->duration) / AV_TIME_BASE;
    facts.bit_rate = input->bit_rate > 0 ? input->bit_rate : 0;

    // The stream and rate that the frame source takes.
    const int chosen = video::first_video_stream(input.get());
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* s = input->streams[i];
        const AVCodecParameters* par = s->codecpar;
        // Audio is handled before the test for the chosen stream, so no audio stream is skipped.
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            AudioFacts a;
            a.codec = codec_text(par);
            if (const AVDictionaryEntry* lang = av_dict_get(s->metadata, "language", nullptr, 0))
                if (std::string(lang->value) != "und") a.language = lang->value;
            facts.audio.push_back(a);
            continue;
        }
        if (static_cast<int>(i) != chosen) continue;
        facts.video_codec = codec_text(par);
        facts.stored_width = par->width;
        facts.stored_height = par->height;
        facts.fps = video::picture_rate(s);
        const AVRational sar = av_guess_sample_aspect_ratio(input.get(), s, nullptr);
        size_t matrix_size = 0;
        const uint8_t* matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
        // A display matrix is nine 32-bit numbers; shorter side data is treated as no matrix.
        const video::Orientation turn = video::orientation_from_matrix(
            matrix && matrix_size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(matrix)
                                                         : nullptr);
        const video::Size shown =
            video::display_size({par->width, par->height}, sar.num, sar.den, turn);
        facts.display_width = shown.width;
        facts.display_height = shown.height;
    }
    // Tested last, so a file with sound alone fails here with its audio facts already filled in.
    if (chosen < 0) return fail("no video stream");
    return true;
}

std::string format_duration(double seconds) {
    // NaN fails the comparison too. Neither it nor infinity may reach llround, whose result would
    // be unspecified.
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 0;
    return format_milliseconds(std::llround(seconds * 1000));
}

std::string format_milliseconds(int64_t ms) {
    // Hours are not wrapped: 3661001 ms is 01:01:01.001, and 100 hours print three digits.
    const long long t = std::max<long long>(ms, 0);
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", t / 3600000, t / 60000 % 60,
                  t / 1000 % 60, t % 1000);
    return text;
}

std::string format_size(int64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string exact = grouped(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1024) return exact;
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    // 1572864 bytes are 1536 KiB, then 1.5 MiB. The index stops at TiB, so larger sizes just show
    // a bigger number.
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return std::string(text) + " (" + exact + ")";
}

std::string format_fps(double fps) {
    char text[32];
    // Three decimals, then trailing zeros go: 29.970 becomes 29.97. The point stops the stripping,
    // so 100.000 becomes 100 and not 1.
    std::snprintf(text, sizeof text, "%.3f", fps);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

std::string printable(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One "?" for a whole UTF-8 sequence, so a name keeps its length.
        size_t len = 1;
        // The lead byte tells the sequence's length. A stray continuation byte or an invalid lead
        // keeps length 1 and gives its own "?".
        if (c >= 0xc0 && c < 0xf8) len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        size_t j = 1;
        // Takes only real continuation bytes, so a broken sequence does not swallow the text after
        // it: 0xC3 followed by "A" gives "?A".
        while (j < len && i + j < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + j]) & 0xc0) == 0x80)
            ++j;
        out += '?';
        i += j;
    }
    return out;
}

std::vector<std::string> header_lines(const MediaFacts& f) {
    const std::string gap = kHeaderGap;
    std::vector<std::string> lines;
    lines.push_back("File: " + printable(f.name));

    // An empty file has a known size and shows "0 bytes"; only a negative size is unknown.
    std::string second = "Size: " + (f.size >= 0 ? format_size(f.size) : std::string("unknown"));
    second += gap + "Duration: " + (f.duration > 0 ? format_duration(f.duration) : "unknown");
    // Rounded to the nearest thousand bits: 1234567 shows as 1,235 kb/s.
    if (f.bit_rate > 0) second += gap + "Bit rate: " + grouped((f.bit_rate + 500) / 1000) + " kb/s";
    lines.push_back(second);

    std::string video = "Video: " + printable(f.video_codec);
    video +=
        gap + "Stored: " + std::to_string(f.stored_width) + "x" + std::to_string(f.stored_height);
    video += gap + "Displayed: " + std::to_string(f.display_width) + "x" +
             std::to_string(f.display_height);
    if (f.fps > 0) video += gap + "Frame rate: " + format_fps(f.fps) + " fps";
    lines.push_back(video);

    if (!f.audio.empty()) {
        std::string audio = "Audio:";
        // Streams share one line, as in "Audio: aac (LC) eng; ac3".
        for (size_t i = 0; i < f.audio.size(); ++i) {
            audio += i == 0 ? " " : "; ";
            audio += printable(f.audio[i].codec);
            if (!f.audio[i].language.empty()) audio += " " + printable(f.audio[i].language);
        }
        lines.push_back(audio);
    }
    return lines;
}
