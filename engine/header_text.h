// The sheet header's text: the facts a file gives about itself, as lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "video/media_facts.h"

// Separates the items of a header line ("Size: ...", "Duration: ..."); a line
// too wide for its picture breaks between items, so each item names itself.
constexpr const char* kHeaderGap = "   ";

// The header's lines: the file; size, duration and bit rate; the video; the
// audio when there is some. Printable ASCII only, since that is what the
// label font draws: every other character shows as "?".
std::vector<std::string> header_lines(const MediaFacts& facts);

// Helpers of header_lines, exposed for their tests.
std::string format_duration(double seconds);  // "hh:mm:ss.mmm", hours as many as needed
std::string format_milliseconds(int64_t ms);  // the same, below 0 as 0
std::string format_size(int64_t bytes);       // "1.5 MiB (1,572,864 bytes)"
std::string format_fps(double fps);           // "25", "29.97", "23.976"
std::string printable(const std::string& utf8);
