/*
 * Checks where plan_handoffs() lets each cell's decoder start, given cell starts, stretch length
 * and keyframes. The first test leaves the budget open and varies the layout; the second fixes the
 * layout and moves the budget by one byte.
 */
#include "handoff.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

std::vector<int32_t> every(int32_t step, int32_t end) {
    std::vector<int32_t> v;
    for (int32_t k = 0; k < end; k += step) v.push_back(k);
    return v;
}

TEST(Handoff, DecodersStartJustPastTheKeyframeBeforeTheirCell) {
    // At one byte a frame this budget never binds, so only the keyframes and stretches decide. For
    // a start at 300 the last keyframe at or before 280 is 250, and 250 + 20 gives 270.
    const size_t unlimited = SIZE_MAX;
    struct Case {
        const char* what;
        std::vector<int32_t> starts;
        int32_t frames;
        std::vector<int32_t> keys;
        std::vector<int32_t> want;
    } cases[] = {
        {"GOP shorter than a stretch",
         {0, 300, 600, 900},
         300,
         every(250, 1200),
         {0, 270, 520, 770}},
        {"a keyframe too close to the start does not count",
         {0, 1005},
         1005,
         every(250, 2000),
         {0, 770}},
        {"GOP longer than a stretch: never before the previous cell's first frame",
         {0, 75, 150, 225, 300},
         75,
         every(250, 500),
         {0, 20, 76, 151, 270}},
        {"every frame a keyframe: nothing to gain",
         {0, 300, 600},
         300,
         every(1, 900),
         {0, 300, 600}},
        {"no keyframes known", {0, 300, 600}, 300, {}, {0, 300, 600}},
        {"stretches that do not meet", {0, 310, 610}, 300, every(250, 900), {0, 310, 520}},
        {"a cell that reads nothing", {0, -1, 600, 900}, 300, every(250, 1200), {0, -1, 600, 770}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_handoffs(c.starts, c.frames, c.keys, 1, unlimited), c.want) << c.what;
}

TEST(Handoff, FramesReadAheadStayWithinTheBudget) {
    // Cells 1 to 4 would read 30, 80, 130 and 30 frames ahead, 100 bytes each;
    // those that would overrun the budget seek on their own, later ones may fit.
    const std::vector<int32_t> starts = {0, 300, 600, 900, 1200};
    const std::vector<int32_t> keys = {0, 250, 500, 750, 1150};
    // 3000 + 8000 bytes fill the budget exactly, which is allowed; nothing is left for cells 3 and
    // 4.
    EXPECT_EQ(plan_handoffs(starts, 300, keys, 100, 11000),
              (std::vector<int32_t>{0, 270, 520, 900, 1200}));
    // One byte less refuses cell 2. A refused cell uses no budget, so cell 4's 3000 bytes still
    // fit.
    EXPECT_EQ(plan_handoffs(starts, 300, keys, 100, 10999),
              (std::vector<int32_t>{0, 270, 600, 900, 1170}));
}

}  // namespace
