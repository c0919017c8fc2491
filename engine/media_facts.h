// What a file says about itself, as the sheet header shows it: container facts
// and those of its video and audio streams, read by libavformat without
// decoding a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AudioFacts {
    std::string codec;     // codec name, with its profile when there is one: "aac (LC)"
    std::string language;  // ISO 639 code from the stream's tags; empty when absent or "und"
};

struct MediaFacts {
    std::string name;      // file name without its folder
    int64_t size = -1;     // bytes; -1 when unknown
    double duration = 0;   // seconds, as the container reports it; 0 when unknown
    int64_t bit_rate = 0;  // overall, bits per second; 0 when unknown
    int stored_width = 0;  // the video as coded
    int stored_height = 0;
    int display_width = 0;  // as a player shows it: stretched by the pixel aspect, turned
    int display_height = 0;
    double fps = 0;  // the rate the pictures are timed by (video::picture_rate); 0 when unknown
    std::string video_codec;        // as the audio codec
    std::vector<AudioFacts> audio;  // every audio stream, in file order
};

// Reads the facts of `path`'s first video stream (cover pictures aside) and
// of every audio stream. False, with the reason in `why`, when the file
// cannot be read as media or holds no video.
bool read_media_facts(const std::string& path, MediaFacts& facts, std::string* why = nullptr);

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
