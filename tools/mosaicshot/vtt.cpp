/*
 * Plans which cell previews which frames and prints the plan as WebVTT. plan_cues() first gathers,
 * for each stretch of the video, the sheets that show it, then divides the stretch among them; the
 * ordered map makes the cues come out in time order. vtt_text() turns the frame numbers into times
 * and the picture and cell indexes into links.
 */
#include "tools/mosaicshot/vtt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "engine/header_text.h"
#include "engine/timing.h"

namespace {

// One sheet's claim on a stretch; `frame` decides where its cue parts from its neighbours'.
struct Shown {
    int64_t frame;
    int picture;
    int cell;
};

}  // namespace

std::vector<ThumbCue> plan_cues(const SheetTiming& t, const std::vector<int32_t>& offsets,
                                const std::vector<std::vector<int32_t>>* shown_frames) {
    const int64_t cells = int64_t{t.cols} * t.rows;
    // A cell at this frame or later shows black.
    const int64_t limit = t.frame_count - t.ending_frames;
    // Sheets showing the same stretch, keyed by its first frame, with its end.
    std::map<int64_t, std::pair<int64_t, std::vector<Shown>>> stretches;
    for (int p = 0; p < static_cast<int>(offsets.size()); ++p) {
        const int32_t l = offsets[p];
        const BlockTiming bt =
            block_timing(t.frames_per_cell, t.blocks, t.cols, t.rows, t.begin_frame, l);
        if (!bt.valid || cells < 1) continue;
        // With 3 blocks and 300 frames per cell, offset 150 gives 450 / 300, block 1.
        const int64_t block = int64_t{t.blocks} * l / t.frames_per_cell;
        for (int k = 0; k < cells; ++k) {
            const int64_t frame = std::min(bt.pos + k * bt.block_frames, limit);
            if (frame >= limit || frame < 0) continue;
            // Depends on the block, not on where in it the sheet was taken, so sheets of one block
            // meet under the same key.
            const int64_t start = (block * cells + k) * bt.block_frames + t.begin_frame;
            // The very last stretch takes up what the division left over: 1000 frames in 12 cells
            // of 83 end at 1000, not 996.
            const bool last = block == t.blocks - 1 && k == cells - 1;
            const int64_t end = last ? limit : std::min(start + bt.block_frames, limit);
            auto& s = stretches[start];
            s.first = end;
            // A missing or negative entry in `shown_frames` leaves the cell's own frame. Whether
            // the cell is black was settled above by its own frame.
            int64_t at = frame;
            if (shown_frames && p < static_cast<int>(shown_frames->size()) &&
                k < static_cast<int>((*shown_frames)[p].size()) && (*shown_frames)[p][k] >= 0)
                at = (*shown_frames)[p][k];
            s.second.push_back({at, p, k});
        }
    }
    std::vector<ThumbCue> cues;
    for (auto& [start, s] : stretches) {
        auto& [end, shown] = s;
        // Stable, so sheets with equal frames keep their order in `offsets`.
        std::stable_sort(shown.begin(), shown.end(),
                         [](const Shown& a, const Shown& b) { return a.frame < b.frame; });
        int64_t from = start;
        for (size_t j = 0; j < shown.size(); ++j) {
            // Up to the frame halfway to the next sheet's frame.
            const int64_t to =
                j + 1 < shown.size() ? (shown[j].frame + shown[j + 1].frame + 1) / 2 : end;
            if (to > from) cues.push_back({from, to, shown[j].picture, shown[j].cell});
            // A keyframe can lie before the stretch: for frames 40 and 60 in one starting at 100,
            // `to` is 50, no cue is made and `from` stays 100.
            from = std::max(from, to);
        }
    }
    return cues;
}

std::string vtt_time(int64_t ms) {
    return format_milliseconds(ms);
}

std::string url_path(const std::string& name) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give valid indexes into `hex`.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string vtt_text(const std::vector<ThumbCue>& cues, double fps,
                     const std::vector<std::string>& urls, const std::vector<CellArea>& areas) {
    // Rounds each boundary from frame 0, not each duration, so adjoining cues still meet and
    // errors do not add up.
    auto ms = [fps](int64_t frame) {
        return static_cast<int64_t>(std::llround(static_cast<double>(frame) * 1000.0 / fps));
    };
    std::string text = "WEBVTT\n";
    for (const ThumbCue& c : cues) {
        const int64_t begin = ms(c.begin), end = ms(c.end);
        if (end <= begin) continue;
        const CellArea& a = areas[c.cell];
        char area[96];
        std::snprintf(area, sizeof area, "#xywh=%d,%d,%d,%d", a.x, a.y, a.w, a.h);
        // WebVTT needs a blank line before each cue.
        text += '\n';
        text += vtt_time(begin);
        text += " --> ";
        text += vtt_time(end);
        text += '\n';
        text += urls[c.picture];
        text += area;
        text += '\n';
    }
    return text;
}
