// The block timing: which source frame each cell shows for output frame l.
#pragma once

#include <cstdint>

struct BlockTiming {
    bool valid = false;        // false when frames_per_cell or blocks is below 1
    int64_t block_frames = 0;  // frames a cell plays within one block
    int64_t pos = 0;           // frame of cell 0; cell i is at pos + i * block_frames
    int64_t offset = 0;        // how far into its stretch of the block each cell is
};

// Worked in 64 bits so that no setting can overflow; equal to the 32-bit
// arithmetic wherever that does not overflow.
inline BlockTiming block_timing(int32_t frames_per_cell, int32_t blocks, int32_t cols, int32_t rows,
                                int32_t begin_frame, int32_t l) {
    BlockTiming t;
    const int64_t F = frames_per_cell, B = blocks;
    if (F < 1 || B < 1) return t;
    t.valid = true;
    t.block_frames = (B + F - 1) / B;
    const int64_t b = (B * l) / F;
    const int64_t o = l % t.block_frames;
    t.pos = b * cols * rows * t.block_frames + o + begin_frame;
    t.offset = o;
    return t;
}
