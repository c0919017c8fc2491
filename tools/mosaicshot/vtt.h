// The thumbnail track of a set of sheets: a WebVTT file whose cues, in time
// order, each cover the stretch of the video that one cell shows and point at
// that cell's picture area ("sheet.png#xywh=x,y,w,h"), for players' scrubbing
// previews.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What decides which frame each cell of each sheet shows.
struct SheetTiming {
    int64_t frame_count = 0;    // frames of the source
    int64_t ending_frames = 0;  // frames at the end that no cell shows
    int32_t frames_per_cell = 0;
    int32_t blocks = 1;
    int32_t cols = 0;
    int32_t rows = 0;
    int32_t begin_frame = 0;
};

// One cue: frames [begin, end) are previewed by cell `cell` of sheet `picture`.
struct ThumbCue {
    int64_t begin = 0;
    int64_t end = 0;
    int picture = 0;
    int cell = 0;
    bool operator==(const ThumbCue&) const = default;
};

// The cues for sheets taken at output frames `offsets` (one per sheet, as
// given to the engine's set()). A cell's stretch is the run of frames that it
// plays in the block its sheet shows; when several sheets show the same
// stretch, each takes the frames nearer to its own frame than to the others'.
// The last stretch of all reaches to the last frame shown, so that the end of
// the video has a preview too. Cells that show black have no cue. `shown`
// (when given): per sheet, the frame each cell shows where that is not its
// own frame (keyframes only); the cues then part between those frames.
std::vector<ThumbCue> plan_cues(const SheetTiming& timing, const std::vector<int32_t>& offsets,
                                const std::vector<std::vector<int32_t>>* shown = nullptr);

struct CellArea {
    int x = 0, y = 0, w = 0, h = 0;
};

// The WebVTT text: times from frame numbers at `fps`, each cue's text the URL
// of its sheet (`urls`, indexed by picture) with its cell's area (`areas`,
// indexed by cell). Cues that round to no time at all are left out.
std::string vtt_text(const std::vector<ThumbCue>& cues, double fps,
                     const std::vector<std::string>& urls, const std::vector<CellArea>& areas);

// "hh:mm:ss.mmm" for a time in milliseconds; hours take more digits as needed.
std::string vtt_time(int64_t ms);

// A relative file path as a relative URL: every byte but letters, digits,
// "-._~" and the "/" between folders percent-encoded, so that spaces, "#",
// "?", ":" and "&" read as part of the name.
std::string url_path(const std::string& name);
