// The sheet header's text: the facts a file gives about itself, as lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "video/media_facts.h"

// Separates the items of a header line ("Size: ...", "Duration: ..."); a line
// too wide for its picture breaks between items, so each item names itself.
constexpr const char* kHeaderGap = "   ";

// The header's lines: the file; size, duration and bit rate; the video; the
// audio when there is some. The file's own words (its name, codecs and tags)
// come as valid UTF-8 that draws on one line (see text::drawable_utf8).
std::vector<std::string> header_lines(const MediaFacts& facts);

// A header_format= template: lines ("|" starts the next) of text and named
// fields ("{name}"); "{{", "}}" and "||" stand for "{", "}" and "|". Nothing
// but the fields' values is put in: no code runs from it.
struct HeaderFormat {
    struct Piece {
        bool field = false;
        std::string text;  // the text, or the field's name
    };
    std::vector<std::vector<Piece>> lines;
};

// The template, or a Problem whose reason names the field or brace at fault
// and the known fields.
platform::Result<HeaderFormat> parse_header_format(const std::string& text);

// The template's lines with the facts filled in. An empty template has no lines.
std::vector<std::string> header_lines(const HeaderFormat& format, const MediaFacts& facts);

// The known fields' names, in the order the README lists them.
std::vector<std::string> header_fields();

// Helpers of header_lines, exposed for their tests.
std::string format_duration(double seconds);  // "hh:mm:ss.mmm", hours as many as needed
std::string format_milliseconds(int64_t ms);  // the same, below 0 as 0
std::string format_size(int64_t bytes);       // "1.5 MiB (1,572,864 bytes)"
std::string format_fps(double fps);           // "25", "29.97", "23.976"
