#include "engine/timing.h"

#include <gtest/gtest.h>

namespace {

// Frame of cell i for output frame l on a 2 x 2 grid.
int64_t cell_frame(int F, int blocks, int l, int i) {
    BlockTiming t = block_timing(F, blocks, 2, 2, 0, l);
    return t.pos + i * t.block_frames;
}

TEST(BlockTiming, OneBlockPlaysConsecutiveStretches) {
    // 1200 frames on 2 x 2 cells: 300 frames per cell.
    EXPECT_EQ(block_timing(300, 1, 2, 2, 0, 10).block_frames, 300);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cell_frame(300, 1, 10, i), 10 + 300 * i);
}

TEST(BlockTiming, SeveralBlocksStepThroughTheSource) {
    struct Case {
        int l;
        int64_t cells[4];
    } cases[] = {
        {10, {10, 110, 210, 310}},
        {150, {450, 550, 650, 750}},
        {299, {899, 999, 1099, 1199}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(block_timing(300, 3, 2, 2, 0, c.l).block_frames, 100);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(cell_frame(300, 3, c.l, i), c.cells[i]) << "l=" << c.l;
    }
}

TEST(BlockTiming, BlockNumberAndOffsetMoveOnIndependently) {
    // F = 10, 3 blocks: 4 frames per block; l = 6 is block 1 offset 2, l = 7 block 2 offset 3.
    EXPECT_EQ(block_timing(10, 3, 2, 2, 0, 6).block_frames, 4);
    EXPECT_EQ(block_timing(10, 3, 2, 2, 0, 6).pos, 1 * 4 * 4 + 2);
    EXPECT_EQ(block_timing(10, 3, 2, 2, 0, 7).pos, 2 * 4 * 4 + 3);
}

TEST(BlockTiming, RefusesWhatWouldDivideByZeroAndSurvivesHugeSettings) {
    EXPECT_FALSE(block_timing(0, 1, 2, 2, 0, 0).valid);
    EXPECT_FALSE(block_timing(10, 0, 2, 2, 0, 0).valid);
    BlockTiming t = block_timing(10, 2147483647, 20, 20, 0, 9);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.block_frames, 1);
}

}  // namespace
