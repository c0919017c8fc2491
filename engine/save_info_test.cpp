/*
 * Lays out a known grid, saves its info file into a temporary folder and reads it back to compare
 * the text. The full-file comparisons pin key order, line ends and the missing final line break,
 * while the others cover small grids, number format, overwriting and failure. Each job must pass
 * through info() before saving, since that fills in the cell sizes and positions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/mosa_data.h"
#include "testkit/testkit.h"

namespace {

// The worked layout: 1280 x 720 source of 1000 frames at 25 fps, 4 x 3 cells,
// width 1024, laid out by info().
std::unique_ptr<MosaData> worked_job(int cols, int rows) {
    auto m = std::make_unique<MosaData>();
    m->source_width = 1280;
    m->source_height = 720;
    m->source_fps = 25;
    m->frame_count = 1000;
    m->end_frame = 999;
    m->cols = cols;
    m->rows = rows;
    m->width = 1024;
    m->size_mode = 1;
    m->fps = 25;
    m->info();
    return m;
}

// The left edges are 253, 252 and 253 apart, so adding one fixed step to the first would not
// reproduce them.
const char* const kWorkedFile =
    "COLS=4\r\nROWS=3\r\nBLOCKS=1\r\nWIDTH=1024\r\nHEIGHT=456\r\nDX=241\r\nDY=135\r\n"
    "BEGIN=0\r\nEND=999\r\nFPS=25.000000\r\nLEFT=12,265,517,770\r\nTOP=13,160,307";

TEST(SaveInfo, WritesTheWorkedExampleByteForByte) {
    testkit::TempDir dir;
    auto m = worked_job(4, 3);
    ASSERT_TRUE(m->SaveInfo(dir / "wall.avi.info"));
    EXPECT_EQ(testkit::read_file(dir / "wall.avi.info"), kWorkedFile);
}

// The first edge is written without a comma and the loops add the rest, so a single column or row
// must end after one number.
TEST(SaveInfo, SingleColumnAndSingleRowGridsListOneEdge) {
    testkit::TempDir dir;
    struct Case {
        int cols, rows;
        std::string tail;  // the file from its HEIGHT line on
    };
    const Case cases[] = {
        {1, 3,
         "HEIGHT=1736\r\nDX=1000\r\nDY=562\r\nBEGIN=0\r\nEND=999\r\nFPS=25.000000\r\n"
         "LEFT=12\r\nTOP=13,587,1161"},
        {4, 1,
         "HEIGHT=160\r\nDX=241\r\nDY=135\r\nBEGIN=0\r\nEND=999\r\nFPS=25.000000\r\n"
         "LEFT=12,265,517,770\r\nTOP=12"},
    };
    for (const Case& c : cases) {
        auto m = worked_job(c.cols, c.rows);
        ASSERT_TRUE(m->SaveInfo(dir / "grid.info"));
        const std::string head = "COLS=" + std::to_string(c.cols) +
                                 "\r\nROWS=" + std::to_string(c.rows) +
                                 "\r\nBLOCKS=1\r\nWIDTH=1024\r\n";
        EXPECT_EQ(testkit::read_file(dir / "grid.info"), head + c.tail);
    }
}

TEST(SaveInfo, FrameRateHasSixDecimals) {
    testkit::TempDir dir;
    auto m = worked_job(4, 3);
    // 30000 / 1001 is 29.97002997..., which rounds to 29.970030. The line breaks on both sides
    // make the search match the whole line.
    for (auto [fps, line] : {std::pair{30000.0 / 1001.0, "\r\nFPS=29.970030\r\n"},
                             std::pair{30.0, "\r\nFPS=30.000000\r\n"}}) {
        m->fps = fps;
        ASSERT_TRUE(m->SaveInfo(dir / "rate.info"));
        EXPECT_NE(testkit::read_file(dir / "rate.info").find(line), std::string::npos) << line;
    }
}

TEST(SaveInfo, ReplacesAnOlderLongerFile) {
    testkit::TempDir dir;
    const std::string name = dir / "again.info";
    // The temporary stream closes at the end of this statement, so all 4096 bytes are written
    // before SaveInfo opens the file.
    std::ofstream(name) << std::string(4096, 'x');
    auto m = worked_job(4, 3);
    ASSERT_TRUE(m->SaveInfo(name));
    EXPECT_EQ(testkit::read_file(name), kWorkedFile);
}

TEST(SaveInfo, ReportsAFileThatCannotBeCreated) {
    testkit::TempDir dir;
    auto m = worked_job(4, 3);
    EXPECT_FALSE(m->SaveInfo(dir / "no-such-folder/wall.avi.info"));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

}  // namespace
