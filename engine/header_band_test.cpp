/*
 * Checks the header band from its arithmetic up to the pixels drawn. Heights, cuts and wraps are
 * tested directly through helpers tied to one typeface and the default size, with limits taken
 * from measured text, so that the cases sit exactly on the edge between fitting and not. Layout is
 * tested by comparing a job that has a header with a plain one whose height differs by the band.
 * Drawing is tested by clearing the header after layout, drawing the background again and looking
 * at which pixels differ.
 */
#include "engine/header_band.h"

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "engine/mosa_data.h"
#include "engine/typeset.h"

namespace {

const text::Typesetter& face() {
    return *text::typesetter("").value();
}

// As the band measures it: the shaped width and the shadow's pixel.
int width_of(const std::string& text) {
    return face().width(text, kHeaderFontSize) + 1;
}

std::string fit(const std::string& text, int max_width) {
    return fit_header_text(face(), kHeaderFontSize, text, max_width);
}

std::vector<std::string> wrap(const std::vector<std::string>& lines, int max_width) {
    return wrap_header(face(), kHeaderFontSize, lines, max_width);
}

TEST(HeaderBand, HeightHoldsTheLinesBelowTheOuterBorderInRowsOfEight) {
    // No lines means no band, even where there is an outer border.
    EXPECT_EQ(header_band_height(0, 1), 0);
    int previous = 0;
    // The heights come to 32, 56, 72, 88 and 104: two lines, for example, need 1 + 12 + 36 = 49
    // rows, rounded up to 56.
    for (size_t lines = 1; lines <= 5; ++lines) {
        const int h = header_band_height(lines, 1);
        EXPECT_EQ(h % 8, 0) << lines;
        EXPECT_GE(h, 1 + 18 * static_cast<int>(lines)) << lines;
        EXPECT_GT(h, previous) << lines;
        previous = h;
    }
    // A border of 40 is a multiple of 8 and so passes through the rounding whole: 112 against 72 +
    // 40. A border of 1 would not, as both heights would be 72.
    EXPECT_GE(header_band_height(3, 40), header_band_height(3, 0) + 40);
    EXPECT_EQ(header_band_height(3, -5), header_band_height(3, 0));
}

TEST(HeaderBand, TextTooWideIsCutWithAnEllipsis) {
    // Plain ASCII, so that a byte is a character and the checks below can count in bytes.
    const std::string name = "File: a_very_long_file_name_that_goes_on_and_on.mp4";
    const int full = width_of(name);
    struct Case {
        int max_width;
        bool whole;
    } cases[] = {{full + 50, true},
                 {full, true},
                 {full - 1, false},
                 {full / 2, false},
                 {width_of("F..."), false}};
    for (const auto& c : cases) {
        const std::string fitted = fit(name, c.max_width);
        SCOPED_TRACE(c.max_width);
        EXPECT_LE(width_of(fitted), c.max_width);
        if (c.whole) {
            EXPECT_EQ(fitted, name);
        } else {
            // Even the narrowest case has room for one letter and the dots.
            ASSERT_GE(fitted.size(), 4u);
            EXPECT_EQ(fitted.substr(fitted.size() - 3), "...");
            // rfind from position 0 matches only at the start, so this asks whether the kept part
            // begins the name.
            EXPECT_EQ(name.rfind(fitted.substr(0, fitted.size() - 3), 0), 0u);
            // As much of the text as fits: one more character would not.
            const std::string longer = name.substr(0, fitted.size() - 2) + "...";
            EXPECT_GT(width_of(longer), c.max_width) << fitted;
        }
    }
    // One pixel short of the bare ellipsis leaves nothing to show.
    EXPECT_EQ(fit(name, width_of("...") - 1), "");
    // The limit is one pixel too narrow for the dots after a space. The text up to "a" still fits
    // because the spaces before the cut are dropped.
    EXPECT_EQ(fit("File: a  b", width_of("File: a ...") - 1), "File: a...");
}

TEST(HeaderBand, LinesWrapBetweenItems) {
    // The second line holds three items set apart by three spaces. Their single spaces must not
    // become places to break.
    const std::vector<std::string> facts = {
        "File: clip.mp4", "Size: 2 MiB   Duration: 00:01:00.000   Bit rate: 9 kb/s"};
    // The exact width of the longer line keeps it whole; one pixel less moves its last item down.
    // At width 0 each of the four items still takes a line, though an empty one.
    const int whole = width_of(facts[1]);
    struct Case {
        int max_width;
        std::vector<std::string> lines;
    } cases[] = {
        {whole, facts},
        {whole - 1, {"File: clip.mp4", "Size: 2 MiB   Duration: 00:01:00.000", "Bit rate: 9 kb/s"}},
        {width_of("Duration: 00:01:00.000"),
         {"File: clip.mp4", "Size: 2 MiB", "Duration: 00:01:00.000", "Bit rate: 9 kb/s"}},
        {0, {"", "", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap(facts, c.max_width), c.lines) << c.max_width;

    // Items too wide on their own are cut, one to a line.
    const int narrow = width_of("Duration: 00");
    const auto cut = wrap(facts, narrow);
    // The second entry is a whole item, so it matches only if that item was left uncut. The others
    // are beginnings that remain after a cut.
    const char* starts[] = {"File: ", "Size: 2 MiB", "Duration", "Bit rate"};
    ASSERT_EQ(cut.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cut[i].rfind(starts[i], 0), 0u) << cut[i];
        EXPECT_LE(width_of(cut[i]), narrow) << cut[i];
    }
    EXPECT_EQ(cut[2].substr(cut[2].size() - 3), "...");
}

// The worked layout (1280 x 720 source, 4 x 3 cells) with a band of `lines` lines.
std::unique_ptr<MosaData> job(int width, int height, size_t lines) {
    auto m = std::make_unique<MosaData>();
    m->source_width = 1280;
    m->source_height = 720;
    m->source_fps = 25;
    m->frame_count = 1000;
    m->cols = 4;
    m->rows = 3;
    m->width = width;
    m->height = height;
    // Mode 0 has both sides given, 1 only the width, 2 the height, with the other side left to be
    // computed.
    m->size_mode = width && height ? 0 : (width ? 1 : 2);
    // These lines have no double spaces, so each is one item and takes one drawn line at any
    // width. The number of lines asked for is then the number the band must hold. They go in
    // before info(), which lays the job out.
    for (size_t i = 0; i < lines; ++i)
        m->header.push_back("Line " + std::to_string(i) + ": " + std::string(300, 'W'));
    m->info();
    return m;
}

TEST(HeaderBand, TheGridIsLaidOutBelowTheBand) {
    // For three lines and a border of 1 this is 72 rows.
    const int band = header_band_height(3, 1);
    struct Case {
        int width, height;  // as given, without the band
    } cases[] = {{1024, 0}, {1024, 400}, {1024, 1000}, {0, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        auto plain = job(c.width, c.height, 0);
        // A given height includes the band; a computed one grows by it.
        auto banded = job(c.width, c.height ? c.height + band : 0, 3);
        EXPECT_TRUE(banded->check_layout().ok()) << banded->check_layout().problem().reason;
        // The band must take rows only: width, cell sizes and columns stay the same, and each cell
        // moves down by the band.
        EXPECT_EQ(banded->width, plain->width);
        EXPECT_EQ(banded->height, plain->height + band);
        EXPECT_EQ(banded->cell_width, plain->cell_width);
        EXPECT_EQ(banded->cell_height, plain->cell_height);
        for (int k = 0; k < 12; ++k) {
            EXPECT_EQ(banded->cell_x[k], plain->cell_x[k]) << k;
            EXPECT_EQ(banded->cell_y[k], plain->cell_y[k] + band) << k;
        }
        // Below the band the background is the plain one, outer border aside.
        const cv::Mat below = banded->canvas.rowRange(band + 1, banded->height);
        // Row band + 1 + k is paired with row 1 + k. Both ranges hold plain->height - 1 rows, as
        // the norm needs matrices of equal size.
        const cv::Mat same = plain->canvas.rowRange(1, plain->height);
        EXPECT_EQ(cv::norm(below, same, cv::NORM_INF), 0);
    }
    // With the height given, the grid shrinks to make room.
    auto squeezed = job(1024, 400, 3);
    // The 72 rows of the band leave 328 of the 400 for the grid, so its cells must be smaller than
    // the plain job's.
    auto plain = job(1024, 400, 0);
    EXPECT_EQ(squeezed->height, 400);
    EXPECT_LT(squeezed->cell_height, plain->cell_height);
}

// The width here depends on the grid's height, that on the band, and the band on how the lines
// wrap at that width. The test checks that the finished layout agrees with itself all the way
// round.
TEST(HeaderBand, WithOnlyTheHeightGivenTheLinesWrapAtTheWidthTheyLeave) {
    for (int height : {300, 600, 2000}) {
        // This first layout has no header. The lines are added afterwards and info() is called
        // again, so the width already computed must not be kept.
        auto m = job(0, height, 0);
        m->header = {
            "Size: 13.9 MiB (14,543,219 bytes)   Duration: 00:00:16.000",
            "Video: h264 (High)   Stored: 1280x720   Displayed: 1280x720   Frame rate: 25 fps"};
        m->info();
        SCOPED_TRACE(height);
        ASSERT_TRUE(m->check_layout().ok()) << m->check_layout().problem().reason;
        const int band = header_band_rows(*m);
        // The grid is what the same height less the band gives without a header.
        auto plain = job(0, height - band, 0);
        EXPECT_EQ(m->width, plain->width);
        EXPECT_EQ(m->cell_y[0], plain->cell_y[0] + band);
        // The 22 is both side margins, each a border of 1 and a spacing of 10. Wrapping again at
        // the final width must give the band that was laid out.
        EXPECT_EQ(header_band_height(wrap(m->header, m->width - 22).size(), 1), band);
    }
}

TEST(HeaderBand, TextStaysInsideTheBand) {
    for (int outer : {1, 0, 6}) {
        auto m = job(600, 0, 4);
        m->outer_border_size = outer;
        m->info();
        // A clone, so that drawing the background again cannot change the picture kept for
        // comparison.
        const cv::Mat with_text = m->canvas.clone();
        m->header.clear();  // same layout, no text
        const cv::Mat without = m->drawBackground();
        cv::Mat diff;
        cv::absdiff(with_text, without, diff);
        // boundingRect takes one channel, and gives the smallest box around the pixels that are
        // not zero.
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        const cv::Rect drawn = cv::boundingRect(diff);
        // The bands are 88, 88 and 96 rows for borders of 1, 0 and 6.
        const int band = header_band_height(4, outer);
        // The border and the spacing of 10. With a border of 6, text and shadow must lie between
        // columns 16 and 584.
        const int left = outer + 10;
        SCOPED_TRACE(outer);
        ASSERT_FALSE(drawn.empty());
        EXPECT_GE(drawn.x, left);
        EXPECT_LE(drawn.x + drawn.width, 600 - left);
        EXPECT_GE(drawn.y, outer);
        EXPECT_LE(drawn.y + drawn.height, band);
        // The long lines reach the right edge, cut short.
        EXPECT_GT(drawn.x + drawn.width, 600 - left - 30);
    }
}

}  // namespace

namespace {

TEST(HeaderBand, LongNameIsCutBetweenClustersInsideItsBox) {
    // 300 characters of clusters longer than one: a letter with a combining
    // accent, a Devanagari consonant with virama, a flag.
    const char* const pieces[] = {"e\xcc\x81", "\xe0\xa4\xb8\xe0\xa5\x8d",
                                  "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", "\xe6\x9d\xb1", "a"};
    std::string name;
    for (int i = 0; i < 150; ++i) name += pieces[i % 5];  // 2 code points each on average
    // The only space is the single one after the colon, so the whole line is one item and must be
    // cut, not wrapped.
    const std::string line = "File: " + name;
    auto m = job(320, 0, 0);
    m->header = {line};
    m->info();
    ASSERT_TRUE(m->check_layout().ok());
    // Taken while the header is still set, since without lines the band has no rows and the box no
    // height.
    const cv::Rect box = header_text_box(*m);
    const auto lines = wrap(m->header, box.width);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& cut = lines[0];
    ASSERT_GT(cut.size(), 3u);
    ASSERT_EQ(cut.substr(cut.size() - 3), "...");
    const std::string kept = cut.substr(0, cut.size() - 3);
    EXPECT_EQ(line.rfind(kept, 0), 0u);
    const auto starts = face().cluster_starts(line);
    // The length kept must be a place where a cluster starts. A cut between a letter and its
    // accent, or inside a flag, would give an offset that is not in the list.
    EXPECT_NE(std::find(starts.begin(), starts.end(), kept.size()), starts.end()) << kept;
    EXPECT_LE(width_of(cut), box.width);

    // Everything the text changed lies in its box.
    const cv::Mat with_text = m->canvas.clone();
    m->header.clear();
    cv::Mat diff;
    cv::absdiff(with_text, m->drawBackground(), diff);
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    const cv::Rect drawn = cv::boundingRect(diff);
    ASSERT_FALSE(drawn.empty());
    // The intersection equals the drawn area only when that area lies wholly inside the box.
    EXPECT_EQ(drawn & box, drawn);
}

}  // namespace
