/*
 * Tests the list file code from the inside out: split_list and is_valid_utf8 on tables of literal
 * texts, then load_list on real files in a temporary folder. The tables hold the rules for line
 * ends, the byte-order mark and malformed sequences, while the file test checks that the steps are
 * joined and that each kind of failure has its own message.
 */
#include "tools/loopforge/list_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"
#include "tools/loopforge/failure.h"

namespace loopforge {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitList, LineEndsMarkAndEmptyLines) {
    // Some literals are split in two because a hex escape takes in as many hex digits as follow:
    // \xBF directly before a or b would be read as one longer number.
    const struct {
        std::string text;
        Lines expected;
    } cases[] = {
        {"", {}},
        {"\xEF\xBB\xBF", {}},
        {"a.jpg\r\nb.jpg\r\n", {"a.jpg", "b.jpg"}},
        {"\xEF\xBB\xBF"
         "a.jpg\r\nb.jpg\r\n",
         {"a.jpg", "b.jpg"}},
        {"a.jpg\nb.jpg\n", {"a.jpg", "b.jpg"}},
        {"a.jpg\rb.jpg\r", {"a.jpg", "b.jpg"}},
        {"a.jpg\r\nb.jpg", {"a.jpg", "b.jpg"}},
        {"a.jpg\n\rb.jpg", {"a.jpg", "", "b.jpg"}},  // LF then a lone CR: two line ends
        {"a.jpg\r\rb.jpg", {"a.jpg", "", "b.jpg"}},
        {"a.jpg\r\n\r\nb.jpg\r\n", {"a.jpg", "", "b.jpg"}},
        {"\r\n", {""}},
        {"\n\n", {"", ""}},
        {" a.jpg \t\r\n", {" a.jpg \t"}},
        // A mark anywhere but at the start is text.
        {"a\n\xEF\xBB\xBF"
         "b",
         {"a",
          "\xEF\xBB\xBF"
          "b"}},
        {"\xC3\xA9t\xC3\xA9.png\n", {"\xC3\xA9t\xC3\xA9.png"}},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters, so a failing case can be told by its line
        // ends.
        EXPECT_EQ(split_list(c.text), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(IsValidUtf8, AcceptsUtf8Only) {
    // The valid entries cover each length from one to four bytes. The zero byte needs an explicit
    // length of 3, or the string would stop after the a.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9", true},          // é
        {"\xE2\x82\xAC", true},      // €
        {"\xF0\x9F\x98\x80", true},  // an emoji
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\xE9t\xE9", false},         // Latin-1
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xE2\x82", false},          // cut short
        {"\xE2\x82x", false},
        {"\xFF\xFE", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

TEST(LoadList, ReadsFileAndRefusesWhatItCannotRead) {
    testkit::TempDir dir;
    const std::string good = dir / "good.dat";
    std::ofstream(good, std::ios::binary) << "\xEF\xBB\xBF"
                                             "out.gif\r\n250\r\na.jpg\r\n";
    // The mark is gone from the first entry and the final CR LF adds none. load_list gives no
    // meaning to the lines; the output name and interval are plain entries here.
    EXPECT_EQ(load_list(good), (Lines{"out.gif", "250", "a.jpg"}));

    const std::string latin1 = dir / "latin1.dat";
    // E9 announces a three-byte sequence, but the dot after it is no continuation byte, so the
    // check fails there.
    std::ofstream(latin1, std::ios::binary) << "caf\xE9.jpg\r\n";
    try {
        load_list(latin1);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(std::string(f.what()), "List file is not valid UTF-8: " + latin1);
    }

    // A folder opens but cannot be read.
    std::filesystem::create_directory(dir / "folder");
    try {
        // The open succeeds on Linux and the first read fails, so this reaches the ferror check
        // and not the null file one.
        load_list(dir / "folder");
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(std::string(f.what()), "Can't read list file: " + (dir / "folder"));
    }
}

}  // namespace
}  // namespace loopforge
