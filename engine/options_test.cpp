/*
 * Tests the option scan on records of its own, leaving the global one alone. The scan() helper
 * wraps the given words in a program name and two file names and runs them through the same table
 * and scan as a command line; tests about argument positions or added keys build their argv
 * themselves. The last test covers the size mode.
 */
#include "engine/options.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A fresh record per case; the global one is for the programs.
std::unique_ptr<MosaData> scan(std::vector<const char*> words) {
    // On the heap because the record holds arrays for 400 cells and can be neither copied nor
    // moved.
    auto m = std::make_unique<MosaData>();
    std::vector<const char*> argv = {"tool"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("in.mp4");
    argv.push_back("out.png");
    scan_options(common_keys(*m), static_cast<int>(argv.size()), argv.data());
    return m;
}

TEST(Options, WordsSetTheirFieldsAsAtoiReadsThem) {
    // Capped at kMaxGrid.
    EXPECT_EQ(scan({"cols=25"})->cols, 20);
    EXPECT_EQ(scan({"cols=7"})->cols, 7);
    EXPECT_EQ(scan({"cols=abc"})->cols, 0);
    EXPECT_EQ(scan({"rows=-4"})->rows, -4);  // capped only from above
    EXPECT_EQ(scan({"width=640px"})->width, 640);
    EXPECT_EQ(scan({"height= 480"})->height, 480);
    // Reading stops at the "x", so only the leading 0 counts.
    EXPECT_EQ(scan({"background_color=0x00ff00"})->background_color, 0);
    EXPECT_EQ(scan({"fps=29.97"})->fps, 29.0);
    // The key alone switches the flag on; its value is not looked at.
    EXPECT_TRUE(scan({"info_file=no"})->info_file);
    EXPECT_TRUE(scan({"info_file=0"})->info_file);
    EXPECT_FALSE(scan({})->info_file);
}

TEST(Options, LaterWordWinsAndKeysDoNotBleedIntoEachOther) {
    EXPECT_EQ(scan({"cols=4", "cols=6"})->cols, 6);
    // This key contains "border_size=", though not at its start, so the inner border keeps its
    // default.
    auto m = scan({"outer_border_size=3"});
    EXPECT_EQ(m->outer_border_size, 3);
    EXPECT_EQ(m->border_size, 1);
    m = scan({"shadow_label_color=7"});
    EXPECT_EQ(m->shadow_label_color, 7);
    EXPECT_EQ(m->label_color, 16776960);
    EXPECT_EQ(m->shadow_color, 5263440);
}

TEST(Options, UnknownAndMisspelledWordsAreIgnored) {
    // Keys are case-sensitive, and "width" without its = is shorter than the key and cannot match.
    auto m = scan({"Width=640", "colour=3", "width"});
    EXPECT_EQ(m->width, 0);
    MosaData fresh;
    EXPECT_EQ(m->background_color, fresh.background_color);
    EXPECT_EQ(m->label_place, 3);
    EXPECT_EQ(m->label_type, 1);
    EXPECT_EQ(m->blocks, 1);
}

TEST(Options, OnlyWordsBeforeTheTwoFileNamesAreScanned) {
    MosaData m;
    const char* argv[] = {"tool", "cols=4", "cols=9", "rows=3"};
    scan_options(common_keys(m), 4, argv);  // "cols=9" and "rows=3" are the file names
    EXPECT_EQ(m.cols, 4);
    EXPECT_EQ(m.rows, 0);
    // Both words stand in the places of the file names, so neither is read as an option.
    const char* two[] = {"tool", "width=5", "height=5"};
    scan_options(common_keys(m), 3, two);
    EXPECT_EQ(m.width, 0);
}

TEST(Options, ParseIntSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(parse_int("99999999999"), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so the minus sign cannot
    // simply be put before it.
    EXPECT_EQ(parse_int("-99999999999"), -2147483647 - 1);
    EXPECT_EQ(parse_int("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(parse_int("+12x"), 12);
    EXPECT_EQ(parse_int("\t -3"), -3);
    // Digits must follow the sign directly; the blank ends the number before it starts.
    EXPECT_EQ(parse_int("- 3"), 0);
    EXPECT_EQ(parse_int(""), 0);
}

TEST(Options, InsertedKeyIsScannedAndTablesKeepTheirOrder) {
    MosaData m;
    int extra = 0;
    auto keys = common_keys(m);
    // The setter writes to a local by reference, so the scan has to run while that local is alive.
    insert_key_after(keys, "shadow_label_color=", {"active_cell_color=", [&](const char* v) {
                                                       extra = parse_int(v);
                                                   }});
    // Twelfth in the common table; the index moves if a key is added before it.
    ASSERT_EQ(keys[11].key, "shadow_label_color=");
    EXPECT_EQ(keys[12].key, "active_cell_color=");
    const char* argv[] = {"tool", "active_cell_color=42", "in", "out"};
    scan_options(keys, 4, argv);
    EXPECT_EQ(extra, 42);
}

TEST(SizeMode, FollowsWhichSidesWereGiven) {
    struct Case {
        int width, height;
        bool ok;
        int mode;
    } cases[] = {{640, 480, true, 0},
                 {640, 0, true, 1},
                 {0, 480, true, 2},
                 {-8, 0, true, 1},
                 {0, 0, false, -1}};
    for (const auto& c : cases) {
        MosaData m;
        m.width = c.width;
        m.height = c.height;
        // A preset that no mode uses shows that the refused case leaves the field untouched.
        m.size_mode = -1;
        EXPECT_EQ(apply_size_mode(m), c.ok) << c.width << "x" << c.height;
        EXPECT_EQ(m.size_mode, c.mode) << c.width << "x" << c.height;
    }
}

}  // namespace
