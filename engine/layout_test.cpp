/*
 * Checks layout, background and label start by filling in a MosaData by hand, running info() and
 * reading back its fields and canvas pixels. No video is opened. The expected numbers rest on the
 * default borders, spacing and shadow unless a test sets its own, so changing a default means
 * working them out again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/mosa_data.h"

namespace {

// The worked layout: 1280 x 720 source, 4 x 3 cells, 1000 frames.
std::unique_ptr<MosaData> job(int width, int height) {
    auto m = std::make_unique<MosaData>();
    m->source_width = 1280;
    m->source_height = 720;
    m->source_fps = 25;
    m->frame_count = 1000;
    m->cols = 4;
    m->rows = 3;
    m->width = width;
    m->height = height;
    // A side given as 0 is the one to compute: mode 1 finds the height, mode 2 the width, and mode
    // 0 keeps both.
    m->size_mode = width && height ? 0 : (width ? 1 : 2);
    m->info();
    return m;
}

std::vector<int> column_lefts(const MosaData& m) {
    std::vector<int> v;
    for (int c = 0; c < m.cols; ++c) v.push_back(m.cell_x[c]);
    return v;
}

std::vector<int> row_tops(const MosaData& m) {
    std::vector<int> v;
    // Cells are stored row by row, so r * cols is the first cell of row r.
    for (int r = 0; r < m.rows; ++r) v.push_back(m.cell_y[r * m.cols]);
    return v;
}

TEST(Layout, WorkedExamplesOfTheThreeSizeModes) {
    // In order: height from width, both sides with the height deciding the cells, both sides with
    // height to spare, and width from height. In the last, cells 208 wide need 210 * 4 + 50 = 890
    // columns, rounded up to 896.
    struct Case {
        int width, height;
        int cw, ch, out_w, out_h;
        std::vector<int> lefts, tops;
    } cases[] = {
        {1024, 0, 241, 135, 1024, 456, {12, 265, 517, 770}, {13, 160, 307}},
        {1024, 400, 208, 117, 1024, 400, {39, 285, 531, 777}, {12, 141, 270}},
        {1024, 1000, 241, 135, 1024, 1000, {12, 265, 517, 770}, {149, 432, 715}},
        {0, 400, 208, 117, 896, 400, {13, 233, 454, 674}, {12, 141, 270}},
    };
    for (const auto& c : cases) {
        auto m = job(c.width, c.height);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(m->cell_width, c.cw);
        EXPECT_EQ(m->cell_height, c.ch);
        EXPECT_EQ(m->width, c.out_w);
        EXPECT_EQ(m->height, c.out_h);
        EXPECT_EQ(column_lefts(*m), c.lefts);
        EXPECT_EQ(row_tops(*m), c.tops);
        EXPECT_EQ(m->frames_per_cell, 83);
        EXPECT_EQ(m->canvas.cols, c.out_w);
        EXPECT_EQ(m->canvas.rows, c.out_h);
        EXPECT_TRUE(m->check_layout().ok()) << m->check_layout().problem().reason;
    }
}

cv::Vec3b px(const MosaData& m, int x, int y) {
    // OpenCV takes the row first, so y comes before x.
    return m.canvas.at<cv::Vec3b>(y, x);
}

TEST(Background, BordersShadowsAndFillWhereTheWorkedExamplePutsThem) {
    auto m = job(1024, 0);
    // Channels run blue, green, red, so the fill is a light red.
    const cv::Vec3b fill(100, 100, 255), white(255, 255, 255), shadow(80, 80, 80);
    // Outer border one pixel wide on all four edges.
    EXPECT_EQ(px(*m, 0, 0), white);
    // The last pixel of the 1024x456 picture.
    EXPECT_EQ(px(*m, 1023, 455), white);
    EXPECT_EQ(px(*m, 1, 1), fill);
    // First cell's border rectangle (11,12)-(253,148); shadow (16,17)-(258,153).
    EXPECT_EQ(px(*m, 11, 12), white);
    EXPECT_EQ(px(*m, 253, 148), white);
    EXPECT_EQ(px(*m, 10, 12), fill);
    // Just right of the border, on the shadow's first row; the pixel above it, checked last, is
    // still fill.
    EXPECT_EQ(px(*m, 254, 17), shadow);
    EXPECT_EQ(px(*m, 258, 153), shadow);
    EXPECT_EQ(px(*m, 259, 153), fill);
    EXPECT_EQ(px(*m, 16, 153), shadow);
    EXPECT_EQ(px(*m, 15, 153), fill);
    EXPECT_EQ(px(*m, 254, 16), fill);
}

TEST(Background, ZeroSizesDrawNothingOfTheirKind) {
    auto m = std::make_unique<MosaData>();
    m->source_width = 1280;
    m->source_height = 720;
    m->frame_count = 1000;
    m->cols = 4;
    m->rows = 3;
    m->width = 1024;
    m->size_mode = 1;
    // Without borders the cells grow to (1024 - 50) / 4 = 243 wide, so positions are read from the
    // result.
    m->outer_border_size = 0;
    m->border_size = 0;
    m->info();
    const cv::Vec3b fill(100, 100, 255), shadow(80, 80, 80);
    EXPECT_EQ(px(*m, 0, 0), fill);
    const int x = m->cell_x[0], y = m->cell_y[0], w = m->cell_width, h = m->cell_height;
    // Without a border the shadow runs from (x + 5, y + 5) to (x + w + 4, y + h + 4).
    EXPECT_EQ(px(*m, x - 1, y - 1), fill);
    EXPECT_EQ(px(*m, x + 5, y + 5), shadow);
    EXPECT_EQ(px(*m, x + w + 4, y + h + 4), shadow);
    EXPECT_EQ(px(*m, x + w + 5, y + h + 4), fill);
    m->shadow_size = 0;
    // info() repaints the whole canvas, so the old shadow must be gone.
    m->info();
    EXPECT_EQ(px(*m, x + w + 4, y + h + 4), fill);
}

TEST(Background, ColoursAreReadAsBgrInAnInt) {
    auto m = job(1024, 0);
    m->background_color = 0x102030;  // red 0x30, green 0x20, blue 0x10
    m->info();
    // Pixel (5, 5) lies between the outer border and the first cell, where only the fill is drawn.
    EXPECT_EQ(px(*m, 5, 5), cv::Vec3b(0x10, 0x20, 0x30));
    // Bits above the lowest 24 are ignored.
    EXPECT_EQ(to_scalar(0x7f000000 | 255), cv::Scalar(0, 0, 255, 0));
}

TEST(LabelStart, DependsOnLabelType) {
    struct Case {
        // Types 1 and 2 replace the option, type 2 giving 0 because no begin_frame is set. The
        // other types here keep it, negative values included.
        int type, option, expected;
    } cases[] = {{1, 100, 0}, {2, 100, 0}, {7, 100, 100}, {0, 5, 5}, {-1, -30, -30}};
    for (const auto& c : cases) {
        MosaData m;
        m.source_width = 320;
        m.source_height = 240;
        m.source_fps = 25;
        m.frame_count = 100;
        m.cols = m.rows = 2;
        m.width = 640;
        m.size_mode = 1;
        m.label_type = c.type;
        m.label_value = c.option;
        m.info();
        EXPECT_EQ(m.label_value, c.expected) << "label_type " << c.type;
    }
    // With no source size the layout stops early, yet the label start is still set; a file that
    // does not exist gives 0.
    MosaData m;
    m.label_type = 3;
    m.label_value = 99;
    m.source_path = "/nonexistent/file.mp4";
    m.info();
    EXPECT_EQ(m.label_value, 0);
}

TEST(Layout, RefusesWhatCannotBeDrawnAndLeavesNoCanvas) {
    // Each row trips a different check. With 20 columns in 100 pixels, (100 - 40 - 210) / 20 gives
    // a width of -7. With spacing 0, cell 3 starts at 768 and is 254 wide, so its shadow ends at
    // 1027, past the last column, 1023.
    struct Case {
        const char* what;
        int cols, rows, width, height, spacing, shadow;
        const char* expect;
    } cases[] = {
        {"no columns", 0, 3, 1024, 0, 10, 5, "Invalid cols=0"},
        {"negative rows", 4, -1, 1024, 0, 10, 5, "Invalid rows=-1"},
        {"cells below one pixel", 20, 20, 100, 0, 10, 5, "Cells of"},
        {"negative width", 4, 3, -64, 0, 10, 5, "Invalid picture size"},
        {"shadow past the edge", 4, 3, 1024, 0, 0, 5, "Cell 3 "},
        {"huge picture", 2, 2, 2000000000, 2000000000, 10, 5, "too large"},
    };
    for (const auto& c : cases) {
        MosaData m;
        m.source_width = 1280;
        m.source_height = 720;
        m.frame_count = 1000;
        m.cols = c.cols;
        m.rows = c.rows;
        m.width = c.width;
        m.height = c.height;
        m.size_mode = c.height ? 0 : 1;
        m.cell_spacing = c.spacing;
        m.outer_border_size = 0;
        m.shadow_size = c.shadow;
        m.info();
        // info() reports no failure itself, so the reason comes from asking again.
        const platform::Result<void> laid = m.check_layout();
        ASSERT_FALSE(laid.ok()) << c.what;
        EXPECT_EQ(laid.problem().kind, platform::Problem::Kind::kBadInput) << c.what;
        EXPECT_NE(laid.problem().reason.find(c.expect), std::string::npos)
            << c.what << ": " << laid.problem().reason;
        EXPECT_TRUE(m.canvas.empty()) << c.what;
    }
}

}  // namespace
