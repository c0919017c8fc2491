/*
 * Checks the exact bytes that CursorMark writes, with temporary files standing in for a terminal.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Prints a line, returns to the mark, prints another and gives back all the bytes; `terminal`
// forces the mode, since a temporary file is no terminal.
std::string written(bool terminal) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    {
        CursorMark cursor(f, terminal);
        cursor.mark();
        std::fputs("a\n", f);
        cursor.return_to_mark();
        std::fputs("b\n", f);
    }
    std::fflush(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
    std::fclose(f);
    return out;
}

TEST(CursorMark, OnATerminalReturnsToTheMark) {
    EXPECT_EQ(written(true), "\0337a\n\0338\033[Jb\n");
}

TEST(CursorMark, ElsewhereLeavesTheLinesInOrder) {
    EXPECT_EQ(written(false), "a\nb\n");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    CursorMark on_file(f);  // a file is no terminal
    on_file.mark();
    on_file.return_to_mark();
    // Position 0 shows that neither call wrote a byte.
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
}

}  // namespace
}  // namespace platform
