/*
 * Turns the facts about a source into the header's text lines. header_lines() assembles them from
 * the format functions and passes names and codecs through printable(). Facts within a line are
 * joined by kHeaderGap, the separator at which wrap_header() may later break the line.
 */
#include "engine/header_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Thousands separated by commas, whatever the locale says.
std::string grouped(int64_t n) {
    // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude no
    // int64_t can hold.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const std::string digits = std::to_string(magnitude);
    std::string out = n < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: 14543219 gets one with
        // 6 left and one with 3 left, giving 14,543,219.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::string format_duration(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 0;
    return format_milliseconds(std::llround(seconds * 1000));
}

std::string format_milliseconds(int64_t ms) {
    // Negative times show as zero. Hours are not wrapped and may take more than two digits;
    // 3725007 gives 01:02:05.007.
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
    // Stopping at 3 keeps u inside units, so anything larger stays in TiB. 14543219 bytes are
    // divided twice in all and read 13.9 MiB.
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
        // The lead byte tells the length. Control characters, stray continuation bytes and bytes
        // from 0xf8 up count as one.
        if (c >= 0xc0 && c < 0xf8) len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        size_t j = 1;
        // Stops at the first byte that is no continuation, so a broken sequence does not swallow
        // the character after it.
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

    std::string second = "Size: " + (f.size >= 0 ? format_size(f.size) : std::string("unknown"));
    second += gap + "Duration: " + (f.duration > 0 ? format_duration(f.duration) : "unknown");
    // Adding 500 rounds to the nearest thousand: 8600 shows as 9 kb/s. A rate that is not positive
    // is left out, while size and duration say "unknown".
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
        for (size_t i = 0; i < f.audio.size(); ++i) {
            // Tracks are joined by "; " and not by the gap, so wrapping treats them as one item
            // and cuts a long list at its end.
            audio += i == 0 ? " " : "; ";
            audio += printable(f.audio[i].codec);
            if (!f.audio[i].language.empty()) {
                audio += ' ';
                audio += printable(f.audio[i].language);
            }
        }
        lines.push_back(audio);
    }
    return lines;
}
