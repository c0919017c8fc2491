/*
 * Checks the planning functions against results worked out by hand, with plain numbers as input,
 * so no video is opened. The wall tests build on each other: the decoder starts expected from
 * plan_handoffs(), such as 270, 520 and 770, return as span borders in the plans of
 * plan_streams(). Sheet plans go through describe() first, so that job order, decoder, pooling and
 * cells are compared in one step. The tests share only constants and helpers, no state, so they
 * can run in any order.
 */
#include "engine/read_plan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Multiples of `step` from 0 up to but not including `end`: every(250, 1200) gives 0, 250, 500,
// 750, 1000. `step` must be above 0, or the loop does not end.
std::vector<int32_t> every(int32_t step, int32_t end) {
    std::vector<int32_t> v;
    for (int32_t k = 0; k < end; k += step) v.push_back(k);
    return v;
}

// The expected start is keyframe + kSeekLead for the last keyframe where that sum is still below
// the cell's start. For a cell at 1005, keyframe 1000 would give 1020, so 750 is used and the
// start is 770. With 75-frame stretches, the cell at 150 would get 20, which lies before the
// previous cell's first frame 75, so it starts at 76 and leaves that cell's decoder one frame.
TEST(WallPlan, DecodersStartJustPastTheKeyframeBeforeTheirCell) {
    // With one byte a frame and this budget, memory never decides a case here; the next test
    // covers that.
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

TEST(WallPlan, FramesReadAheadStayWithinTheBudget) {
    // Cells 1 to 4 would read 30, 80, 130 and 30 frames ahead, 100 bytes each;
    // those that would overrun the budget seek on their own, later ones may fit.
    const std::vector<int32_t> starts = {0, 300, 600, 900, 1200};
    // The last keyframe is 1150, off the 250 grid, so that cell 4 needs only 30 frames (1170 to
    // 1200) and can still fit after a larger one was refused.
    const std::vector<int32_t> keys = {0, 250, 500, 750, 1150};
    // 11000 bytes hold 110 frames: 30 + 80 fill them exactly, so a sum equal to the budget is
    // accepted and nothing is left for cells 3 and 4.
    EXPECT_EQ(plan_handoffs(starts, 300, keys, 100, 11000),
              (std::vector<int32_t>{0, 270, 520, 900, 1200}));
    // One byte less holds 109 frames: after cell 1's 30, cell 2's 80 and cell 3's 130 are refused,
    // but cell 4's 30 still fit.
    EXPECT_EQ(plan_handoffs(starts, 300, keys, 100, 10999),
              (std::vector<int32_t>{0, 270, 600, 900, 1170}));
}

TEST(WallPlan, WholeStretchesAreReadUpFrontWhenTheyFit) {
    // Four cells of 300 frames, keyframes every 250, 1 byte a frame: 1200.
    const std::vector<int32_t> starts = {0, 300, 600, 900};
    const auto keys = every(250, 1200);

    // Two pieces: cells 0-1 and 2-3. The second decoder starts at 520, after
    // the keyframe at 500, and the end of cell 1 is its first span.
    auto whole = plan_streams(starts, 300, 1200, keys, 1, 0, 1200, 2);
    // ASSERT rather than EXPECT, since the lines below index the jobs and must not run on a
    // shorter list.
    ASSERT_EQ(whole.jobs.size(), 2u);
    EXPECT_TRUE(whole.jobs[0].pooled);
    EXPECT_EQ(whole.jobs[0].spans, (std::vector<ReadSpan>{{0, 0, 300}, {1, 300, 520}}));
    EXPECT_EQ(whole.jobs[1].decoder, 2);
    EXPECT_EQ(whole.jobs[1].spans,
              (std::vector<ReadSpan>{{1, 520, 600}, {2, 600, 900}, {3, 900, 1200}}));
    // A store spans the cell's whole stretch whichever jobs fill it: cell 1's frames come from
    // both decoders, 300 to 520 and 520 to 600, into one store.
    EXPECT_EQ(whole.stores,
              (std::vector<ReadSpan>{{0, 0, 300}, {1, 300, 600}, {2, 600, 900}, {3, 900, 1200}}));

    // Cells past the limit read nothing, a cell cut by it reads up to it, and
    // stretches that do not meet are read by separate decoders from their start.
    auto cut = plan_streams({0, 300, 700, 1000}, 300, 900, keys, 1, 0, 1200, 1);
    // One piece was asked for, but cell 1 ends at 600 and cell 2 starts at 700, so the gap forces
    // a second job.
    ASSERT_EQ(cut.jobs.size(), 2u);
    EXPECT_EQ(cut.jobs[0].spans, (std::vector<ReadSpan>{{0, 0, 300}, {1, 300, 600}}));
    EXPECT_EQ(cut.jobs[1].spans, (std::vector<ReadSpan>{{2, 700, 900}}));
    EXPECT_EQ(cut.stores.size(), 3u);
}

TEST(WallPlan, OnlyTheEndsAreReadAheadWhenTheWholeDoesNotFit) {
    const std::vector<int32_t> starts = {0, 300, 600, 900};
    // The whole takes 1200 bytes and 1199 are allowed, so the plan falls back to the ends. These
    // need 30 + 80 + 130 = 240 bytes, well within the 1000.
    const auto plan = plan_streams(starts, 300, 1200, every(250, 1200), 1, 1000, 1199, 2);
    ASSERT_EQ(plan.jobs.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(plan.jobs[k].pooled);
        // Cell 0 has no cell before it to read for, so the jobs begin with cell 1's decoder.
        EXPECT_EQ(plan.jobs[k].decoder, k + 1);
    }
    // Cell 2's decoder reads for cell 1 here; at the end of the span it stands at 600, its own
    // cell's first frame.
    EXPECT_EQ(plan.jobs[1].spans, (std::vector<ReadSpan>{{1, 520, 600}}));
    EXPECT_EQ(plan.stores, (std::vector<ReadSpan>{{0, 270, 300}, {1, 520, 600}, {2, 770, 900}}));
}

}  // namespace

namespace {

// A sheet plan as lines: "decoder: cell@frame cell@frame ...", with "*" for pooled.
std::vector<std::string> describe(const StreamPlan& plan) {
    std::vector<std::string> lines;
    for (const ReadJob& job : plan.jobs) {
        std::string line = std::to_string(job.decoder) + (job.pooled ? "*:" : ":");
        for (const ReadSpan& s : job.spans) {
            // The text shows only a span's first frame, so its length is checked here. It has to
            // be EXPECT: ASSERT does not compile in a function that returns a value.
            EXPECT_EQ(s.end, s.first + 1);
            line += " " + std::to_string(s.cell) + "@" + std::to_string(s.first);
        }
        lines.push_back(line);
    }
    return lines;
}

// A job carries the number of the first cell in its run, and jobs come in order of frames, not
// cells. Equal frames keep cell order: cells 1 and 4 both want frame 100, and 1 comes first. A
// decoder at 25 can read on to 30, while one at 21 is past frame 20 and one at 100 is too far from
// 300.
TEST(SheetPlan, CellsCloseTogetherShareADecoderInFrameOrder) {
    const std::vector<int64_t> none(6, -1);
    struct Case {
        const char* what;
        std::vector<int32_t> targets;
        std::vector<int64_t> at;
        int workers;
        bool keep;
        std::vector<std::string> want;
    } cases[] = {
        {"dense: one run, cut into two pieces per worker",
         {10, 20, 30, 40, 50, 60},
         none,
         1,
         true,
         {"0: 0@10 1@20 2@30", "3: 3@40 4@50 5@60"}},
        {"sparse: a run each", {0, 300, 600}, none, 1, true, {"0: 0@0", "1: 1@300", "2: 2@600"}},
        {"frames in another order than the cells, one frame twice, a cell with none",
         {500, 100, -1, 180, 100, 560},
         none,
         4,
         true,
         {"1: 1@100", "4: 4@100", "3: 3@180", "0: 0@500", "5: 5@560"}},
        {"a cell whose own decoder can read on starts its own run",
         {10, 20, 30, 40},
         {-1, -1, 25, -1},
         1,
         true,
         {"0: 0@10 1@20", "2: 2@30 3@40"}},
        {"a decoder that is past its cell's frame, or too far before it, does not count",
         {10, 20, 300, 40},
         {-1, 21, 100, -1},
         1,
         true,
         {"0: 0@10 1@20", "3: 3@40", "2: 2@300"}},
        {"one picture: decoders pooled", {0, 300}, none, 2, false, {"0*: 0@0", "1*: 1@300"}},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> at = c.at;
        // `none` has six entries but some cases have fewer cells; this brings the positions to one
        // per cell.
        at.resize(c.targets.size(), -1);
        // No keyframes are passed, so the worker count decides where long runs are cut.
        EXPECT_EQ(describe(plan_sheet(c.targets, at, c.workers, c.keep)), c.want) << c.what;
    }
}

// With the keyframes known, a run is cut only where one lies between two
// cells' frames (a cut elsewhere would decode the start of that stretch
// twice), however many workers there are.
TEST(SheetPlan, KeyframesDecideWhereRunsAreCut) {
    const std::vector<int32_t> dense = {10, 20, 30, 40, 50, 60};
    const std::vector<int64_t> none(6, -1);
    struct Case {
        const char* what;
        std::vector<int64_t> keys;
        int workers;
        std::vector<std::string> want;
    } cases[] = {
        {"one stretch stays whole on many workers", {0}, 16, {"0: 0@10 1@20 2@30 3@40 4@50 5@60"}},
        {"cut at each keyframe between frames",
         {0, 25, 50},
         1,
         {"0: 0@10 1@20", "2: 2@30 3@40", "4: 4@50 5@60"}},
        {"a keyframe on a cell's own frame starts its piece",
         {0, 40},
         4,
         {"0: 0@10 1@20 2@30", "3: 3@40 4@50 5@60"}},
        {"keyframes past every frame cut nothing",
         {0, 100, 200},
         4,
         {"0: 0@10 1@20 2@30 3@40 4@50 5@60"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(plan_sheet(dense, none, c.workers, true, c.keys)), c.want) << c.what;
}

TEST(DecodeSplit, ManyJobsManyDecodersOneJobAllThreads) {
    // At one thread an HD decoder counts 17 bytes a pixel, 35,251,200 in all, so five fit in
    // kDecodersMemory. At four threads it counts 29 a pixel and three fit, hence {3, 4} for twelve
    // jobs on fifteen threads.
    const size_t hd = 1920 * 1080, small = 320 * 240;
    struct Case {
        const char* what;
        size_t jobs;
        int budget;
        size_t pixels;
        bool pooled;
        DecodeSplit want;
    } cases[] = {
        {"one long stretch: every thread", 1, 15, hd, true, {1, 15}},
        {"no more than 16 threads a decoder", 1, 64, hd, true, {1, 16}},
        {"two cores, many stretches: one thread each", 12, 2, hd, true, {2, 1}},
        {"small pictures: a decoder per core", 12, 15, small, true, {12, 1}},
        {"large pictures: memory bounds the decoders, threads make up", 12, 15, hd, true, {3, 4}},
        {"eight cores", 12, 8, hd, true, {4, 2}},
        {"sixteen seeks on fifteen cores: more decoders, fewer threads", 16, 15, hd, true, {4, 2}},
        {"kept decoders are all open anyway", 12, 15, hd, false, {12, 1}},
        {"fewer jobs than cores: threads for each", 4, 15, small, true, {4, 3}},
        {"no jobs, one core", 0, 1, hd, true, {1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_decoding(c.jobs, c.budget, c.pixels, c.pooled), c.want) << c.what;
    // Pooled decoders stay within the memory they are given.
    for (int budget : {2, 4, 8, 15, 32, 64}) {
        // 400 jobs are more than any of these budgets, so only threads and memory limit the split.
        const DecodeSplit s = split_decoding(400, budget, hd, true);
        EXPECT_LE(s.decoders * hd * (kDecoderBytesPerPixel + kThreadBytesPerPixel * s.threads),
                  kDecodersMemory)
            << budget;
        EXPECT_LE(s.decoders * s.threads, budget) << budget;
        // Keeps the memory bound from being met by leaving threads idle: as only five
        // single-threaded HD decoders fit, eight busy threads need decoders with more than one
        // each.
        EXPECT_GE(s.decoders * s.threads, std::min(budget, 8)) << budget;
    }
}

TEST(SheetPlan, ManyRunsArePooledEvenWhenDecodersAreKept) {
    std::vector<int32_t> targets;
    // Frames 1000 apart give each cell a run of its own, and 60 runs exceed kKeepDecoders (48), so
    // the jobs are pooled although keeping was asked for.
    for (int i = 0; i < 60; ++i) targets.push_back(i * 1000);
    const StreamPlan plan = plan_sheet(targets, std::vector<int64_t>(60, -1), 2, true);
    ASSERT_EQ(plan.jobs.size(), 60u);
    for (const ReadJob& job : plan.jobs) EXPECT_TRUE(job.pooled);
    // When no cell wants a picture the plan has no jobs at all, rather than empty ones.
    EXPECT_TRUE(plan_sheet({-1, -1}, {-1, -1}, 2, true).jobs.empty());
}

}  // namespace
