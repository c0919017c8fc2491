// What a file says about itself, as the sheet header shows it: container facts
// and those of its video and audio streams, read by libavformat without
// decoding a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

struct AudioFacts {
    std::string codec;     // codec name, with its profile when there is one: "aac (LC)"
    std::string language;  // ISO 639 code from the stream's tags; empty when absent or "und"
};

struct MediaFacts {
    std::string name;      // file name without its folder
    std::string title;     // the container's title tag; empty when absent
    int64_t size = -1;     // bytes; -1 when unknown
    double duration = 0;   // seconds, as the container reports it; 0 when unknown
    int64_t bit_rate = 0;  // overall, bits per second; 0 when unknown
    int stored_width = 0;  // the video as coded
    int stored_height = 0;
    int display_width = 0;  // as a player shows it: stretched by the pixel aspect, turned
    int display_height = 0;
    double fps = 0;  // the rate the pictures are timed by (video::picture_rate); 0 when unknown
    std::string video_codec;            // as the audio codec
    std::vector<AudioFacts> audio;      // every audio stream, in file order
    std::vector<AudioFacts> subtitles;  // every subtitle stream, in file order, as the audio
    // "HDR10" (PQ transfer), "HLG", "Dolby Vision profile N" (with " + HDR10"
    // or " + HLG" for a base layer of its own); empty for SDR.
    std::string hdr;
};

// Reads the facts of `path`'s first video stream (cover pictures aside) and
// of every audio stream. A Problem, with the reason, when the file cannot be
// read as media or holds no video.
platform::Result<MediaFacts> read_media_facts(const std::string& path);
