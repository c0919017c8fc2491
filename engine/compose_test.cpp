/*
 * Checks the time text, the copied pixels and the label positions of MosaData by working out the
 * same results in a slower, plainer way and comparing exactly. The pixel tests set the source and
 * grid fields, call info() to obtain the layout and canvas, put frames into cell_frames and then
 * call compose(). What compose() draws is compared with a second canvas filled by a simple loop or
 * by direct putText calls. Comparisons use the largest single difference, so one wrong byte fails
 * a test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>

#include "engine/mosa_data.h"

namespace {

// The cases sit on both sides of the minute and hour limits. The last is the lowest int, written
// as a subtraction because 2147483648 does not fit an int; its magnitude is 596523 hours, 14
// minutes and 8 seconds.
TEST(GetNiceTime, MinutesBelowAnHourHoursFromThenOn) {
    struct Case {
        int seconds;
        const char* text;
    } cases[] = {{0, "00:00"},      {9, "00:09"},        {59, "00:59"},
                 {60, "01:00"},     {61, "01:01"},       {600, "10:00"},
                 {3599, "59:59"},   {3600, "1:00:00"},   {3660, "1:01:00"},
                 {3725, "1:02:05"}, {36000, "10:00:00"}, {90000, "25:00:00"},
                 {-61, "-01:01"},   {-3725, "-1:02:05"}, {-2147483647 - 1, "-596523:14:08"}};
    for (const auto& c : cases) EXPECT_EQ(MosaData::GetNiceTime(c.seconds), c.text) << c.seconds;
}

// Random pixels make neighbours differ almost everywhere, so a sample taken one row or column off
// shows up. The fixed seed repeats the same image on each run.
cv::Mat noise(int w, int h, unsigned seed) {
    cv::Mat m(h, w, CV_8UC3);
    std::mt19937 rng(seed);
    for (auto it = m.begin<cv::Vec3b>(); it != m.end<cv::Vec3b>(); ++it)
        *it = cv::Vec3b(rng() & 255, rng() & 255, rng() & 255);
    return m;
}

// The composition walked the plain way: column by column, each loop value in
// the per-cell arrays, three bytes at a time.
void reference_copy(MosaData& m, int i, const cv::Mat& f, cv::Mat& canvas) {
    const int C = f.cols, R = f.rows;
    // Offsets count bytes from the start of the image with no row padding. That holds because a
    // newly made Mat and a clone are both continuous, and m.width must equal the canvas's width.
    uint8_t* dst = canvas.data;
    const uint8_t* src = f.data;
    for (m.copy_x[i] = 0; m.copy_x[i] < m.cell_width; m.copy_x[i]++) {
        m.canvas_x[i] = m.cell_x[i] + m.copy_x[i];
        for (m.copy_y[i] = 0; m.copy_y[i] < m.cell_height; m.copy_y[i]++) {
            m.canvas_y[i] = m.cell_y[i] + m.copy_y[i];
            // Integer division rounds down: column 299 of a 300 pixel cell over a 64 pixel source
            // reads 299 * 64 / 300 = 63, the last source column.
            m.source_x[i] = m.copy_x[i] * C / m.cell_width;
            m.source_y[i] = m.copy_y[i] * R / m.cell_height;
            m.canvas_offset[i] = (m.canvas_y[i] * m.width + m.canvas_x[i]) * 3;
            m.source_offset[i] = (m.source_y[i] * C + m.source_x[i]) * 3;
            std::memcpy(dst + m.canvas_offset[i], src + m.source_offset[i], 3);
        }
    }
}

// Source size, grid shape and the canvas width that info() lays the cells out in.
struct Layout {
    int src_w, src_h, cols, rows, width;
};

class ComposeTest : public testing::TestWithParam<Layout> {};

// Fills the cells one at a time and composes after each, so the cell just filled is checked alone
// before the whole canvas is checked at the end.
TEST_P(ComposeTest, MatchesThePlainWalkPixelForPixel) {
    const Layout p = GetParam();
    auto m = std::make_unique<MosaData>();
    m->source_width = p.src_w;
    m->source_height = p.src_h;
    m->source_fps = 25;
    m->frame_count = 1000;
    m->cols = p.cols;
    m->rows = p.rows;
    m->width = p.width;
    m->size_mode = 1;
    m->label_type = 0;
    // Called after the settings above, which it turns into the cell sizes, positions and canvas
    // used below.
    m->info();
    ASSERT_TRUE(m->check_layout().ok()) << m->check_layout().problem().reason;

    // Serves as storage for the plain walk's loop values, so the walk does not disturb the copy
    // state in m. It needs just the few layout values copied here.
    auto ref = std::make_unique<MosaData>();
    ref->cell_width = m->cell_width;
    ref->cell_height = m->cell_height;
    ref->width = m->width;
    const int n = p.cols * p.rows;
    // Starting from the same canvas keeps the area outside the cells equal, so the final check
    // also catches a write that strays there.
    cv::Mat expected = m->canvas.clone();
    for (int i = 0; i < n; ++i) {
        // Every third cell gets a frame of another size than the source, as a
        // stream that changes resolution delivers it.
        cv::Mat f =
            i % 3 == 2 ? noise(p.src_w / 2 + 3, p.src_h + 7, i) : noise(p.src_w, p.src_h, i);
        m->cell_frames[i] = f;
        ref->cell_x[i] = m->cell_x[i];
        ref->cell_y[i] = m->cell_y[i];
        reference_copy(*ref, i, f, expected);
        // Cells not yet filled turn black here, which is why only cell i is compared inside the
        // loop. Earlier cells keep their frames and are drawn again.
        m->compose();
        // The cell just filled shows its frame at once.
        const cv::Rect cell(m->cell_x[i], m->cell_y[i], m->cell_width, m->cell_height);
        EXPECT_EQ(cv::norm(m->canvas(cell), expected(cell), cv::NORM_INF), 0) << "cell " << i;
    }
    // By now every cell has its frame, so the whole canvas must match.
    EXPECT_EQ(cv::norm(m->canvas, expected, cv::NORM_INF), 0);
}

INSTANTIATE_TEST_SUITE_P(Grids, ComposeTest,
                         testing::Values(Layout{1920, 1080, 3, 2, 640},  // shrink
                                         Layout{64, 36, 2, 2, 600},      // enlarge
                                         Layout{200, 100, 1, 1, 230},  // 1920 / 200 style fractions
                                         Layout{97, 61, 5, 4, 512}),
                         [](const testing::TestParamInfo<Layout>& p) {
                             // Builds names such as 1920x1080_3x2, which make a failing layout
                             // easy to find.
                             return std::to_string(p.param.src_w) + "x" +
                                    std::to_string(p.param.src_h) + "_" +
                                    std::to_string(p.param.cols) + "x" +
                                    std::to_string(p.param.rows);
                         });

// Composes first without labels to check the pictures, then with them to check the text.
TEST(Compose, EmptyFramesShowBlackAndLabelsSitWhereThePlaceSays) {
    auto m = std::make_unique<MosaData>();
    m->source_width = 320;
    m->source_height = 180;
    m->source_fps = 25;
    m->frame_count = 10000;
    m->cols = 2;
    m->rows = 1;
    m->width = 460;
    m->size_mode = 1;
    m->info();
    ASSERT_TRUE(m->check_layout().ok()) << m->check_layout().problem().reason;
    m->cell_frames[0] = cv::Mat(180, 320, CV_8UC3, cv::Scalar(0, 255, 0));
    m->cell_pos[0] = 1501;  // 60.04 s: "01:00"
    // This lies past frame_count, but the label is worked out from the position alone: 93125
    // frames at 25 per second are 3725 s, or "1:02:05".
    m->cell_pos[1] = 25 * 3725;
    m->label_place = 3;
    // Labels stay off at first, so that the canvas can serve as a clean base for the expected
    // drawing.
    m->label_type = 0;
    m->compose();
    const int x1 = m->cell_x[1], y1 = m->cell_y[1];
    // Cell 1 got no frame: black.
    EXPECT_EQ(m->canvas.at<cv::Vec3b>(y1 + 5, x1 + m->cell_width - 5), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(m->canvas.at<cv::Vec3b>(m->cell_y[0] + 5, m->cell_x[0] + 5), cv::Vec3b(0, 255, 0));

    // The labels as a plain drawing puts them: text right-aligned in a 60 x 12
    // box at the bottom left, baseline 10 below its top, shadow one pixel off.
    cv::Mat expected = m->canvas.clone();
    for (int i = 0; i < 2; ++i) {
        std::string text = MosaData::GetNiceTime(i == 0 ? 60 : 3725);
        int w = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.4, 1, nullptr).width;
        int dy = m->cell_height - 12;
        // The test sets neither label colour, so these blue and cyan values must match the
        // defaults for the shadow and the text.
        cv::putText(expected, text, cv::Point(m->cell_x[i] - w + 61, m->cell_y[i] + dy + 11),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 0, 0), 1, cv::LINE_8);
        cv::putText(expected, text, cv::Point(m->cell_x[i] - w + 60, m->cell_y[i] + dy + 10),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 0), 1, cv::LINE_8);
    }
    m->label_type = 1;
    // cell_frames still holds the green frame and the black one, so the pictures come out the same
    // and the labels are the only change.
    m->compose();
    EXPECT_EQ(cv::norm(m->canvas, expected, cv::NORM_INF), 0);
}

TEST(Compose, PlacesOutsideTheTableActAsTopLeft) {
    auto draw = [](int place) {
        auto m = std::make_unique<MosaData>();
        m->source_width = 320;
        m->source_height = 180;
        m->source_fps = 25;
        m->frame_count = 100;
        m->cols = m->rows = 1;
        // With a single cell the box position depends on label_place alone.
        m->width = 400;
        m->size_mode = 1;
        m->label_place = place;
        m->info();
        m->compose();
        return m->canvas.clone();
    };
    cv::Mat top_left = draw(0);
    EXPECT_EQ(cv::norm(draw(6), top_left, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(draw(-1), top_left, cv::NORM_INF), 0);
    // A place inside the table must move the label. Without this check the two above would also
    // pass if no label were drawn at all.
    EXPECT_GT(cv::norm(draw(5), top_left, cv::NORM_INF), 0);
}

}  // namespace
