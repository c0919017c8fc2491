/*
 * Runs the cursor on temporary files, with the terminal flag forced on or off or detected, and
 * checks what lands in them.
 */
#include "tools/tweenix/console_cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace tweenix {
namespace {

std::string Written(bool terminal) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    {
        ConsoleCursor cursor(f, terminal);
        cursor.Save();
        std::fputs("a\n", f);
        cursor.Restore();
        std::fputs("b\n", f);
    }
    // C requires a flush or a reposition between writing to a stream and reading from it.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    // An int, so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
    std::fclose(f);
    return out;
}

TEST(ConsoleCursor, OnATerminalReturnsToTheSavedPlace) {
    EXPECT_EQ(Written(true), "\0337a\n\0338\033[Jb\n");
}

TEST(ConsoleCursor, ElsewhereLeavesTheLinesInOrder) {
    EXPECT_EQ(Written(false), "a\nb\n");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ConsoleCursor on_file(f);  // a file is no terminal
    on_file.Save();
    on_file.Restore();
    // Position 0 shows that neither call wrote a byte.
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
}

}  // namespace
}  // namespace tweenix
