// Thumbnails at a fixed interval (interval=) for players' scrubbing previews,
// and the tracks that tell players where each one is: an HLS image media
// playlist, a DASH image adaptation set and Roku's BIF archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The interval in whole milliseconds from the text after "interval=" (a
// decimal number of seconds, with a dot); nothing when it is not a number
// above 0 or does not fit the formats' 32-bit millisecond fields.
std::optional<int64_t> parse_interval(const std::string& text);

// Thumbnail k stands for [k x interval, (k + 1) x interval) of the video and
// shows the picture a player shows at the start of it: the time every
// format's index gives for it.
struct ThumbPlan {
    int64_t interval_ms = 0;
    int64_t duration_ms = 0;     // of the part shown: `frames` at the rate
    std::vector<int32_t> frame;  // thumbnail k: the frame shown at its start
    std::vector<int32_t> end;    // the frame shown at its end (exclusive), above frame[k]
};

// The thumbnails of a video of `frames` frames at `fps`.
ThumbPlan plan_thumbnails(int64_t frames, double fps, int64_t interval_ms);

// A sheet set whose tiles sit edge to edge from the top left corner.
struct TileGrid {
    int cols = 0, rows = 0;
    int tile_w = 0, tile_h = 0;
    int sheet_w = 0, sheet_h = 0;
    int tiles() const { return cols * rows; }
};

// "1.500" for 1500 ms.
std::string seconds_text(int64_t ms);

// Sheet j's share of the video, in milliseconds: its tiles' intervals, the
// last sheet's up to the end.
int64_t sheet_duration_ms(const ThumbPlan& plan, const TileGrid& grid, int sheet);

// Bits per second of the most demanding sheet (`bytes`: each sheet's size).
int64_t peak_bandwidth(const ThumbPlan& plan, const TileGrid& grid,
                       const std::vector<size_t>& bytes);

// The HLS image media playlist of the sheets at `urls` (in order).
std::string hls_playlist(const ThumbPlan& plan, const TileGrid& grid,
                         const std::vector<std::string>& urls);

// The master playlist's line for that playlist, at `url`.
std::string hls_master_line(const TileGrid& grid, int64_t bandwidth, const std::string& url);

// A whole static MPD whose one period holds the image adaptation set: one
// segment per sheet, numbered from 0 in `media` ("sheet_$Number$.jpg").
std::string dash_mpd(const ThumbPlan& plan, const TileGrid& grid, const std::string& media,
                     const std::string& mime, int64_t bandwidth);

// Roku's BIF archive, version 0: the thumbnails `jpegs` (one per interval,
// in order) behind the index and its end entry.
std::string bif_archive(int64_t interval_ms, const std::vector<std::vector<unsigned char>>& jpegs);
