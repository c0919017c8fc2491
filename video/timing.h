// The rule that turns timestamps into frame numbers and decides which picture
// is on screen at a frame, kept apart from the decoding so that it can be
// checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace video {

// The frame number of timestamp `ts`: its time since `origin` (the first
// picture's timestamp), in `tick` seconds per unit, times `fps`, to the
// nearest whole frame (halves up).
int64_t frame_number(int64_t ts, int64_t origin, double tick, double fps);

// The rate at which pictures with timestamps `times` (in any order, `tick`
// seconds per unit) come: their mean rate (the slope of the times against
// the pictures' places), or where a rate that rounding to whole ticks could
// have turned into these timestamps lies near it, that rate (`hint` first,
// then the usual ones: 30, not 29.99 for 30 pictures a second in
// milliseconds). 0 when fewer than two pictures or no time between them.
double rate_of_timestamps(std::vector<int64_t> times, double tick, double hint);

// Frames that a picture lasting `ticks` covers: at least 1, and 1 when its
// duration is unknown (0 or less).
int64_t frames_lasting(int64_t ticks, double tick, double fps);

// What is known when the stream has ended.
struct StreamEnd {
    std::optional<int64_t> last_end;    // where the last picture's own duration ends
    std::optional<int64_t> stream_end;  // the stream's own length, in frames, if it gives one
    bool clean = false;  // the data ran to its end: no short packet, no read or decode error
                         // after the last picture, no index entry beyond the data
};

// Up to which frame (exclusive) the last picture stays on screen: its own
// end; on a clean end, up to the stream's length when that is later (empty
// entries at the end repeat the picture before them). None: no picture.
std::optional<int64_t> hold_until(const StreamEnd& end);

// Whether the picture numbered `current` is on screen at frame `f`, when the
// next picture is numbered `next` (none once the stream has ended) and, at
// the end, the last one stays up to `hold` (exclusive).
bool on_screen(int64_t current, std::optional<int64_t> next, std::optional<int64_t> hold,
               int64_t f);

}  // namespace video
