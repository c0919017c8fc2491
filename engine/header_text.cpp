/*
 * Turns the facts of a media file into header text, in two ways. With a template,
 * parse_header_format first checks it and cuts it into lines of literal text and field names, then
 * header_lines looks up each name in kFields and calls that entry's function on the facts. Without
 * one, the other header_lines builds a fixed layout of three or four lines. Both use the same
 * helpers for sizes, times, rates and tracks, so a value reads alike in either. Nothing is kept
 * between calls; the constant kFields table alone decides which names exist and in what order.
 */
#include "engine/header_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/typeset.h"

namespace {

// Thousands separated by commas, whatever the locale says.
std::string grouped(int64_t n) {
    // The sign is taken off in unsigned arithmetic, since negating the lowest int64_t would
    // overflow.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const std::string digits = std::to_string(magnitude);
    std::string out = n < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: 1572864 has
        // seven, so commas land before index 1 and index 4, giving 1,572,864.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string bit_rate_text(int64_t bit_rate) {
    // Adding 500 first rounds to the nearest thousand for the positive rates the callers pass:
    // 1234567 becomes 1235067 and then 1,235 kb/s.
    return grouped((bit_rate + 500) / 1000) + " kb/s";
}

// "aac (LC) eng; mp3", as the header's audio line lists them.
std::string tracks_text(const std::vector<AudioFacts>& tracks) {
    std::string out;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (i > 0) out += "; ";
        out += text::drawable_utf8(tracks[i].codec);
        if (!tracks[i].language.empty()) {
            out += ' ';
            out += text::drawable_utf8(tracks[i].language);
        }
    }
    return out;
}

// Pairs a template name with the function that makes its text. The lambdas in the table capture
// nothing, which is what lets them convert to a plain function pointer.
struct Field {
    const char* name;
    std::string (*value)(const MediaFacts& f);
};

// The facts the default header shows, and the container's title, the
// subtitle tracks and the HDR format.
const Field kFields[] = {
    {"name", [](const MediaFacts& f) { return text::drawable_utf8(f.name); }},
    {"title", [](const MediaFacts& f) { return text::drawable_utf8(f.title); }},
    {"size",
     [](const MediaFacts& f) {
         return f.size >= 0 ? format_size(f.size) : std::string("unknown");
     }},
    {"duration",
     [](const MediaFacts& f) {
         return f.duration > 0 ? format_duration(f.duration) : std::string("unknown");
     }},
    {"bit_rate",
     [](const MediaFacts& f) {
         return f.bit_rate > 0 ? bit_rate_text(f.bit_rate) : std::string("unknown");
     }},
    {"video_codec", [](const MediaFacts& f) { return text::drawable_utf8(f.video_codec); }},
    {"width", [](const MediaFacts& f) { return std::to_string(f.display_width); }},
    {"height", [](const MediaFacts& f) { return std::to_string(f.display_height); }},
    {"stored_width", [](const MediaFacts& f) { return std::to_string(f.stored_width); }},
    {"stored_height", [](const MediaFacts& f) { return std::to_string(f.stored_height); }},
    {"fps",
     [](const MediaFacts& f) { return f.fps > 0 ? format_fps(f.fps) : std::string("unknown"); }},
    {"audio", [](const MediaFacts& f) { return tracks_text(f.audio); }},
    {"subtitles", [](const MediaFacts& f) { return tracks_text(f.subtitles); }},
    {"hdr", [](const MediaFacts& f) { return f.hdr; }},
};

// Names match exactly, case included, so "Name" is not "name". The result is null for an unknown
// name and otherwise points into the static table, so it stays valid.
const Field* field_named(const std::string& name) {
    for (const Field& f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

std::string known_fields() {
    std::string out;
    for (const Field& f : kFields) out += std::string(out.empty() ? "" : ", ") + "{" + f.name + "}";
    return out;
}

}  // namespace

std::vector<std::string> header_fields() {
    std::vector<std::string> out;
    for (const Field& f : kFields) out.push_back(f.name);
    return out;
}

// Reads the template once from left to right and stops at the first fault. Field names are checked
// here, which header_lines relies on later.
platform::Result<HeaderFormat> parse_header_format(const std::string& t) {
    auto fail = [](const std::string& why) {
        return platform::Problem{platform::Problem::Kind::kBadInput,
                                 why + "; the fields are " + known_fields()};
    };
    HeaderFormat format;
    // An empty template gives no lines at all, while "|" gives two empty ones, because the first
    // line is only added below.
    if (t.empty()) return format;
    format.lines.emplace_back();
    auto literal = [&](char c) {
        auto& line = format.lines.back();
        // A new piece starts only at the beginning of a line or after a field, so a run of plain
        // characters gathers in one piece.
        if (line.empty() || line.back().field) line.push_back({false, ""});
        line.back().text += c;
    };
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const bool doubled = i + 1 < t.size() && t[i + 1] == c;
        // Doubled characters are tested before single ones, and pairs are taken from the left:
        // "|||" is a literal "|" followed by a line break. The extra step of i skips the second
        // half of the pair.
        if ((c == '{' || c == '}' || c == '|') && doubled) {
            literal(c);
            ++i;
        } else if (c == '|') {
            format.lines.emplace_back();
        } else if (c == '}') {
            return fail("a \"}\" without its \"{\" (write \"}}\" for the character)");
        } else if (c == '{') {
            // The name runs to the first "}", so a "{" inside it belongs to the name: "{na{me}" is
            // looked up as "na{me" and refused as unknown.
            const size_t close = t.find('}', i + 1);
            if (close == std::string::npos)
                return fail("a \"{\" without its \"}\" (write \"{{\" for the character)");
            const std::string name = t.substr(i + 1, close - i - 1);
            if (!field_named(name))
                return fail("unknown field {" + text::drawable_utf8(name) + "}");
            format.lines.back().push_back({true, name});
            // The loop's own increment then moves past the closing brace.
            i = close;
        } else {
            literal(c);
        }
    }
    return format;
}

// Expects a format from parse_header_format: the result of field_named is used without a null
// check, so a field piece with an unknown name must not get here.
std::vector<std::string> header_lines(const HeaderFormat& format, const MediaFacts& facts) {
    std::vector<std::string> lines;
    for (const auto& pieces : format.lines) {
        std::string line;
        for (const auto& p : pieces)
            line += p.field ? field_named(p.text)->value(facts) : text::drawable_utf8(p.text);
        lines.push_back(line);
    }
    return lines;
}

std::string format_duration(double seconds) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // becomes 0.
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 0;
    return format_milliseconds(std::llround(seconds * 1000));
}

std::string format_milliseconds(int64_t ms) {
    // Hours are not wrapped at 24 or cut to two digits: 360000500 ms gives 100:00:00.500.
    const long long t = std::max<long long>(ms, 0);
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", t / 3600000, t / 60000 % 60,
                  t / 1000 % 60, t % 1000);
    return text;
}

std::string format_size(int64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string exact = grouped(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Below 1 KiB the exact count is the whole text, as in "1,023 bytes".
    if (bytes < 1024) return exact;
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    // Stops at TiB, the last unit, so larger sizes only get a larger number. For 5542880 bytes, v
    // goes from about 5413 KiB to 5.29 MiB and prints as 5.3.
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
    // Three decimals are always printed, so the trailing zeros stop at the point at the latest:
    // "100.000" becomes "100." and then "100", with its own zeros kept.
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Unknown size and duration are spelled out, while an unknown bit rate or frame rate drops its
// item and a file without audio drops the whole line.
std::vector<std::string> header_lines(const MediaFacts& f) {
    const std::string gap = kHeaderGap;
    std::vector<std::string> lines;
    lines.push_back("File: " + text::drawable_utf8(f.name));

    std::string second = "Size: " + (f.size >= 0 ? format_size(f.size) : std::string("unknown"));
    second += gap + "Duration: " + (f.duration > 0 ? format_duration(f.duration) : "unknown");
    if (f.bit_rate > 0) second += gap + "Bit rate: " + bit_rate_text(f.bit_rate);
    lines.push_back(second);

    std::string video = "Video: " + text::drawable_utf8(f.video_codec);
    video +=
        gap + "Stored: " + std::to_string(f.stored_width) + "x" + std::to_string(f.stored_height);
    video += gap + "Displayed: " + std::to_string(f.display_width) + "x" +
             std::to_string(f.display_height);
    if (f.fps > 0) video += gap + "Frame rate: " + format_fps(f.fps) + " fps";
    lines.push_back(video);

    if (!f.audio.empty()) lines.push_back("Audio: " + tracks_text(f.audio));
    return lines;
}
