/*
 * Checks the planning and the printing of the track separately, on plain numbers and without any
 * video or file. The PlanCues tests compare whole cue lists, so order, boundaries and indexes all
 * count; the VttText tests compare the exact text, and the exact forms of times and URLs.
 */
#include "tools/mosaicshot/vtt.h"

#include <gtest/gtest.h>

namespace {

// Builds a timing that starts at frame 0, with `frames` divided evenly among the cells.
SheetTiming worked(int64_t frames, int cols, int rows, int blocks = 1, int64_t ending = 0) {
    SheetTiming t;
    t.frame_count = frames;
    t.ending_frames = ending;
    t.cols = cols;
    t.rows = rows;
    t.blocks = blocks;
    // Rounds down and leaves `blocks` out: 1200 frames on 2 x 2 cells give 300 per cell, which 3
    // blocks then split into stretches of 100.
    t.frames_per_cell = static_cast<int32_t>(frames / (cols * rows));
    return t;
}

// With 200 ending frames the limit is 800. Cell 9 shows frame 41 + 9 * 83 = 788 and its cue is cut
// at 800; cell 10 would show 871, so it is black and has no cue. With 1210 frames in 3 blocks the
// stretches are 101 frames long, so the last block starts at 8 * 101 = 808 and its last cue ends
// at 1210 instead of 1212.
TEST(PlanCues, EachCellCoversItsStretchInTimeOrder) {
    struct Case {
        std::string what;
        SheetTiming timing;
        std::vector<int32_t> offsets;
        // Each expected cue reads begin, end, picture, cell.
        std::vector<ThumbCue> cues;
    } cases[] = {
        {"one sheet: whole stretches, the last one to the end",
         worked(1000, 4, 3),
         {41},
         {{0, 83, 0, 0},
          {83, 166, 0, 1},
          {166, 249, 0, 2},
          {249, 332, 0, 3},
          {332, 415, 0, 4},
          {415, 498, 0, 5},
          {498, 581, 0, 6},
          {581, 664, 0, 7},
          {664, 747, 0, 8},
          {747, 830, 0, 9},
          {830, 913, 0, 10},
          {913, 1000, 0, 11}}},
        {"three sheets share every stretch, halfway between their frames",
         worked(1000, 2, 1),
         {83, 249, 416},
         {{0, 166, 0, 0},
          {166, 333, 1, 0},
          {333, 500, 2, 0},
          {500, 666, 0, 1},
          {666, 833, 1, 1},
          {833, 1000, 2, 1}}},
        {"ending frames: the shown part ends there, black cells have none",
         worked(1000, 4, 3, 1, 200),
         {41},
         {{0, 83, 0, 0},
          {83, 166, 0, 1},
          {166, 249, 0, 2},
          {249, 332, 0, 3},
          {332, 415, 0, 4},
          {415, 498, 0, 5},
          {498, 581, 0, 6},
          {581, 664, 0, 7},
          {664, 747, 0, 8},
          {747, 800, 0, 9}}},
        {"blocks: a sheet shows one block, whose stretches are shorter",
         worked(1200, 2, 2, 3),
         {150},
         {{400, 500, 0, 0}, {500, 600, 0, 1}, {600, 700, 0, 2}, {700, 800, 0, 3}}},
        {"blocks: the last block's last stretch reaches to the end",
         worked(1210, 2, 2, 3),
         {250},
         {{808, 909, 0, 0}, {909, 1010, 0, 1}, {1010, 1111, 0, 2}, {1111, 1210, 0, 3}}},
        {"two blocks, four sheets: two sheets to a block",
         worked(800, 2, 1, 2),
         {50, 150, 250, 350},
         {{0, 100, 0, 0},
          {100, 200, 1, 0},
          {200, 300, 0, 1},
          {300, 400, 1, 1},
          {400, 500, 2, 0},
          {500, 600, 3, 0},
          {600, 700, 2, 1},
          {700, 800, 3, 1}}},
        {"sheets showing the same frame split its stretch at that frame",
         worked(40, 2, 1),
         {10, 10},
         {{0, 10, 0, 0}, {10, 20, 1, 0}, {20, 30, 0, 1}, {30, 40, 1, 1}}},
        {"no sheets", worked(1000, 4, 3), {}, {}},
    };
    // `what` names the failing row, since all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(plan_cues(c.timing, c.offsets), c.cues) << c.what;
}

// Keyframes only: the cues part between the frames the cells show, which
// may be the same one for two sheets; -1 stands for the cell's own frame.
TEST(PlanCues, KeyframesOnlyPartBetweenTheFramesShown) {
    // Both sheets show frame 100 in the first cell, so the cues part there. In the second, sheet 0
    // shows 600 and sheet 1 its own frame, 375 + 500 = 875; they part at (600 + 875 + 1) / 2 =
    // 738.
    const std::vector<std::vector<int32_t>> shown = {{100, 600}, {100, -1}};
    EXPECT_EQ(plan_cues(worked(1000, 2, 1), {125, 375}, &shown),
              (std::vector<ThumbCue>{
                  {0, 100, 0, 0}, {100, 500, 1, 0}, {500, 738, 0, 1}, {738, 1000, 1, 1}}));
}

// At the NTSC rate frame 107893 falls at 3600029.77 ms, which rounds to 01:00:00.030. At 3000 fps
// frame 1 rounds to 0 ms, so the first cue vanishes and the second starts at 0, leaving no gap.
TEST(VttText, TimesAndPictureAreas) {
    // The two areas differ in x, and some cues pair picture 0 with cell 1 or picture 1 with cell
    // 0, so mixing up the two indexes would show.
    const std::vector<CellArea> areas = {{12, 13, 241, 135}, {265, 13, 241, 135}};
    const std::vector<std::string> urls = {"sheet_0.png", "sheet_1.png"};
    struct Case {
        std::string what;
        std::vector<ThumbCue> cues;
        double fps;
        std::string text;
    } cases[] = {
        {"none", {}, 25, "WEBVTT\n"},
        {"whole seconds",
         {{0, 50, 0, 0}, {50, 100, 1, 1}},
         25,
         "WEBVTT\n"
         "\n00:00:00.000 --> 00:00:02.000\nsheet_0.png#xywh=12,13,241,135\n"
         "\n00:00:02.000 --> 00:00:04.000\nsheet_1.png#xywh=265,13,241,135\n"},
        {"NTSC rate, rounded to the millisecond, past an hour",
         {{1, 2, 0, 1}, {107893, 107894, 1, 0}},
         30000.0 / 1001,
         "WEBVTT\n"
         "\n00:00:00.033 --> 00:00:00.067\nsheet_0.png#xywh=265,13,241,135\n"
         "\n01:00:00.030 --> 01:00:00.063\nsheet_1.png#xywh=12,13,241,135\n"},
        {"a cue shorter than a millisecond is left out",
         {{0, 1, 0, 0}, {1, 6000, 0, 1}},
         3000,
         "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nsheet_0.png#xywh=265,13,241,135\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(vtt_text(c.cues, c.fps, urls, areas), c.text) << c.what;
}

TEST(VttText, TimeAndUrlForms) {
    EXPECT_EQ(vtt_time(0), "00:00:00.000");
    // 1 h, 2 min, 5 s and 13 ms: 3600000 + 120000 + 5000 + 13.
    EXPECT_EQ(vtt_time(3725013), "01:02:05.013");
    EXPECT_EQ(vtt_time(360000000), "100:00:00.000");
    // Negative times print as zero.
    EXPECT_EQ(vtt_time(-5), "00:00:00.000");
    EXPECT_EQ(url_path("sheet_0.png"), "sheet_0.png");
    // Dots and slashes stay as they are, so the path can still climb out of the track's folder.
    EXPECT_EQ(url_path("../pics/my sheet#1?.png"), "../pics/my%20sheet%231%3F.png");
    EXPECT_EQ(url_path("a:b&c<d>.png"), "a%3Ab%26c%3Cd%3E.png");
    // Each byte of a UTF-8 character is encoded by itself, and a literal percent sign becomes %25
    // so that it is not read as an escape.
    EXPECT_EQ(url_path("caf\xc3\xa9%.png"), "caf%C3%A9%25.png");
}

}  // namespace
