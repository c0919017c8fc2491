// What a user at a terminal sees besides the programs' own messages: a
// progress line on standard error, and library chatter kept off it.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace platform {

// One line on standard error, redrawn in place at most a few times a second
// and erased at the end. Does nothing unless standard error is a terminal,
// so pipes and log files get none of it. Safe to call from any thread.
class Progress {
  public:
    Progress();
    explicit Progress(bool active);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool active() const { return active_; }
    // Shows `text` unless a line was drawn very recently (`force`: always).
    // `text` is called only when the line is drawn.
    template <class MakeText>
    void update(MakeText&& text, bool force = false) {
        if (!active_) return;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;  // another thread is drawing
        const auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        draw(text());
    }
    // Erases the line (before printing anything else).
    void clear();

  private:
    void draw(const std::string& text);

    bool active_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::mutex mutex_;
};

// Standard error, at the level of the descriptor, caught while this lives:
// libraries that print straight to it (encoders' banners, a writer's
// fallback notes) say nothing on the terminal. Their text is kept for a
// reason line. Not for use while another thread writes to standard error.
class CaughtStderr {
  public:
    CaughtStderr();
    ~CaughtStderr();
    CaughtStderr(const CaughtStderr&) = delete;
    CaughtStderr& operator=(const CaughtStderr&) = delete;

    // Ends the catch (once) and returns what was written meanwhile.
    std::string release();

  private:
    int saved_ = -1;
    int sink_ = -1;
};

// Keeps lines that are redrawn (a progress count printed as output) at one
// place of a terminal: the position is marked once and every redraw starts
// there, with what was printed below it cleared. On a file or pipe the lines
// simply follow the output.
class CursorMark {
  public:
    explicit CursorMark(std::FILE* out);  // a terminal when `out` is one
    CursorMark(std::FILE* out, bool terminal);

    void mark();
    // Back to the mark, with everything below it cleared.
    void return_to_mark();

  private:
    std::FILE* out_;
    bool terminal_;
};

}  // namespace platform
