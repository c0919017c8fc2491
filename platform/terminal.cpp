/*
 * Redraws and erases terminal text with escape sequences, and catches standard error at descriptor
 * level. Progress::update decides under the mutex whether to call draw, and clear takes the same
 * lock before it touches drawn_. CaughtStderr points descriptor 2 at a memory file until release
 * puts the saved one back.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

Progress::Progress() : Progress(isatty(STDERR_FILENO) == 1) {}

Progress::Progress(bool active) : active_(active) {}

Progress::~Progress() {
    clear();
}

// Runs with mutex_ already held by update, so it must not lock it again.
void Progress::draw(const std::string& text) {
    std::string line = text;
    winsize ws{};
    // On 80 columns, a text of 80 bytes or more is cut to 79.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col)
        line.resize(ws.ws_col - 1);  // a wrapped line could not be redrawn in place
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::clear() {
    if (!active_) return;
    std::lock_guard lock(mutex_);
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

CaughtStderr::CaughtStderr() {
    std::fflush(stderr);
    sink_ = memfd_create("caught-stderr", MFD_CLOEXEC);
    if (sink_ < 0) return;
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(sink_, STDERR_FILENO) < 0) {
        if (saved_ >= 0) close(saved_);
        close(sink_);
        // Both at -1 mean that nothing is caught: release then returns an empty string, as it does
        // on a second call.
        saved_ = sink_ = -1;
    }
}

CaughtStderr::~CaughtStderr() {
    release();
}

std::string CaughtStderr::release() {
    if (sink_ < 0) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // Descriptor 2 shared the sink's file offset, which now stands after the written text, so
    // pread keeps its own place from 0. Reading stops once 1 MiB is held.
    while ((n = pread(sink_, buf, sizeof buf, at)) > 0 && text.size() < (1 << 20)) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    close(sink_);
    saved_ = sink_ = -1;
    return text;
}

CursorMark::CursorMark(std::FILE* out) : CursorMark(out, isatty(fileno(out)) == 1) {}

CursorMark::CursorMark(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void CursorMark::mark() {
    if (!terminal_) return;
    std::fputs("\0337", out_);  // DEC save cursor
    std::fflush(out_);
}

void CursorMark::return_to_mark() {
    if (!terminal_) return;
    std::fputs("\0338\033[J", out_);  // DEC restore cursor, erase below
    std::fflush(out_);
}

}  // namespace platform
