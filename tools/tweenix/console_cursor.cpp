/*
 * Marks a place on a terminal and returns to it with escape sequences, flushed at once; on other
 * streams both calls write nothing.
 */
#include "tools/tweenix/console_cursor.h"

#include <unistd.h>

namespace tweenix {

ConsoleCursor::ConsoleCursor(std::FILE* out) : ConsoleCursor(out, isatty(fileno(out)) == 1) {}

ConsoleCursor::ConsoleCursor(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void ConsoleCursor::Save() {
    if (!terminal_) return;
    // An octal escape takes at most three digits, so the 7 is a character of its own.
    std::fputs("\0337", out_);  // DEC save cursor
    std::fflush(out_);
}

void ConsoleCursor::Restore() {
    if (!terminal_) return;
    std::fputs("\0338\033[J", out_);  // DEC restore cursor, erase below
    std::fflush(out_);
}

}  // namespace tweenix
