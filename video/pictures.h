// What a file knows of its pictures: which stream holds them, the rate they
// come at, and where the last one ends. The frame source and the sheet header
// both ask here, so that they choose the same stream and print the rate that
// the pictures are timed by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVStream;

namespace video {

// The first video stream that is not cover art (a picture, not a video); -1: none.
int first_video_stream(const AVFormatContext* ic);

struct PictureRate {
    double fps = 0;         // 0 when not known
    bool measured = false;  // taken from the timestamps, not from the stream's figures
};

// The rate of the pictures of stream `stream`: the stream's average, else the
// rate libavformat found in their timestamps, as long as a frame of it lasts
// more than one tick. An average that is a clock tick (one over the time
// base, or more than twice the rate of the timestamps: Matroska and FLV
// without frame durations report 1000) gives way to the rate measured from
// the first pictures' timestamps, as does a stream with neither.
PictureRate picture_rate(const AVFormatContext* ic, int stream);

// Where the last picture of stream `stream` in `path` stops being shown, as a
// frame number (exclusive) at `fps` from the timestamp `origin`: its own
// timestamp and duration, read from the packets after the last keyframe
// before `end_hint` (a timestamp near the end; none: read the whole stream).
// Packets that an edit list leaves out do not count. Empty when no picture
// could be read, or the data stops short (a file cut off).
std::optional<int64_t> pictures_end(const std::string& path, int stream, int64_t origin, double fps,
                                    std::optional<int64_t> end_hint);

}  // namespace video
