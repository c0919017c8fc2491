// Which decoder reads which frames for which cell, in what order: for sheets
// (one picture per cell) and for video walls (every cell plays a stretch).
// Pure functions of the cells' targets, so that the plans can be checked on
// their own; the engine carries them out.
//
// Walls. Cell i plays frames [s_i, s_i + F). A seek decodes from the keyframe before
// its target, and when cell i-1's stretch ends where cell i's begins, those
// frames are exactly the end of cell i-1's stretch. So cell i's decoder seeks
// a little past that keyframe instead, reads on to s_i, and the frames on the
// way become the end of cell i-1's stretch (kept at cell size until their
// turn); cell i-1's decoder stops there. Every frame is then decoded about
// once instead of up to a GOP more per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/frame_source.h"

// A decoder started at frame p decodes from the last keyframe a few frames
// before p; starting 20 frames past a keyframe lands on it safely, also when
// keyframes are shown a few frames after their place in the stream.
constexpr int32_t kSeekLead = 20;

using video::kForwardLimit;

// Sheets whose cells all need their own decoder keep them only when there are
// few; a dense sheet would otherwise hold hundreds of decoders in memory.
constexpr int kKeepDecoders = 48;

// Whether any cell's stretch ends where the next cell's begins (only then
// are the keyframes worth knowing).
bool any_stretches_meet(const std::vector<int32_t>& starts, int32_t frames);

// For each cell, the frame its decoder starts at: below starts[i] when it
// reads the end of cell i-1's stretch first, else starts[i]. starts[i] < 0
// marks a cell that reads nothing (left as is). `keyframes` ascending; the
// frames read ahead, at `frame_bytes` each, stay within `budget` bytes.
std::vector<int32_t> plan_handoffs(const std::vector<int32_t>& starts, int32_t frames,
                                   const std::vector<int32_t>& keyframes, size_t frame_bytes,
                                   size_t budget);

// One decoder's reading: frames [first, end) of the source go to `cell`.
struct ReadSpan {
    int cell = 0;
    int32_t first = 0, end = 0;
    bool operator==(const ReadSpan&) const = default;
};

// A decoder reads its spans one after the other (they follow each other in
// the source). `pooled`: any finished decoder will do, and it is not needed
// afterwards; else it is cell `decoder`'s own, which plays on from there.
struct ReadJob {
    int decoder = 0;
    std::vector<ReadSpan> spans;
    bool pooled = false;
};

// Jobs of a plan: each runs on its own decoder, all at once.
struct StreamPlan {
    std::vector<ReadJob> jobs;
    // Frames [first, end) of each cell that are read before the cells play.
    std::vector<ReadSpan> stores;
};

// What the decoders read before the cells start playing, cells as in
// plan_handoffs(), each playing `frames` frames but none at or past `limit`.
// When every cell's whole stretch fits in `whole_budget` bytes at cell size,
// all of it is read up front by a few decoders, `pieces` runs of neighbouring
// cells, each read straight through: the wall then needs no decoder per cell.
// Otherwise only the ends of stretches are read ahead, within `budget`.
StreamPlan plan_streams(const std::vector<int32_t>& starts, int32_t frames, int64_t limit,
                        const std::vector<int32_t>& keyframes, size_t frame_bytes, size_t budget,
                        size_t whole_budget, int pieces);

// Sheets: cell i's picture is frame targets[i] (below 0: none). decoder_at[i]
// is how far cell i's own decoder has read (-1: it has none). Cells in order
// of their frames; a run of cells whose frames lie close together is read by
// one decoder going forward, so a dense grid decodes each stretch of the
// source once. A cell whose own decoder can read on to its frame starts a run
// of its own. Runs are cut where a keyframe of `keyframes` (ascending) lies
// between two cells' frames, and only there: a decoder seeks past that
// keyframe anyway, so the pieces decode no frame twice. Without keyframes,
// long runs are cut so that each of `workers` workers gets two pieces.
// Unless `keep_decoders` (and the pieces are few), the jobs are pooled: a few
// decoders serve them all. Every span is one frame long.
StreamPlan plan_sheet(const std::vector<int32_t>& targets, const std::vector<int64_t>& decoder_at,
                      int workers, bool keep_decoders, const std::vector<int64_t>& keyframes = {});

// How a run's threads go to its decoders: `decoders` read at once, each on
// `threads` threads.
struct DecodeSplit {
    int decoders = 1;
    int threads = 1;
    bool operator==(const DecodeSplit&) const = default;
};

// Pooled decoders at once stay within this many bytes of pictures: a decoder
// holds some 13 bytes per source pixel (the pictures it refers to and the
// next ones), and each of its threads 4 more (the picture it works on).
// Beyond that, fewer decoders with more threads each are about as fast.
constexpr size_t kDecodersMemory = size_t{184} << 20;
constexpr size_t kDecoderBytesPerPixel = 13;
constexpr size_t kThreadBytesPerPixel = 4;

// The split of `budget` threads over `jobs` independent jobs of one source
// of `pixels` pixels a picture: as many decoders at work as jobs and
// threads allow, each with its share of the threads (16 at most), but, when
// the decoders are `pooled` (passed from job to job), no more than fit in
// kDecodersMemory: then fewer threads each, or fewer decoders with more.
// Many jobs get many decoders of few threads; one long job gets one decoder
// with all the threads.
DecodeSplit split_decoding(size_t jobs, int budget, size_t pixels, bool pooled);
