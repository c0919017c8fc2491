// What an exception that reaches a program's top says, whatever threw it: a
// failure is one line and an exit code, never an abort with a core.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "platform/error.h"

namespace tools {

// A failed allocation that knows what it was for: reported as one, with
// `why` as the reason.
class OutOfMemory : public std::bad_alloc {
  public:
    explicit OutOfMemory(std::string why) : why_(std::move(why)) {}
    const std::string& why() const { return why_; }

  private:
    std::string why_;
};

// How a program words the failures it did not see coming.
struct TopFailure {
    std::string no_memory;  // the line for a failed allocation ("Not enough memory to make X")
    std::string other;      // the line for anything else
    int code = 1;
    // Whether `other` is followed by the exception's own words, with no
    // reason line (tweenix's "Error: ..." line).
    bool other_with_text = false;
    // Whether OpenCV's own failure is a line of its own, "OpenCV error: WHAT
    // (FUNCTION)", with no `other` before it and no reason line (tweenix's).
    bool opencv_line_alone = false;
};

// `e` as the program's one error: its own platform::Error as it is; a failed
// allocation (std::bad_alloc, OpenCV's "Insufficient memory", a thread that
// could not be started) as `how.no_memory`, and any other exception as
// `how.other`, each with the library's own words as the reason.
platform::Error top_error(std::exception_ptr e, const TopFailure& how);

// From now on an exception that no one catches, on any thread, is reported
// the same way, and the run's temporary files go (see
// platform::on_uncaught_exception).
void report_uncaught(const char* program, const TopFailure& how);

// A program's top, the one place where a failure is printed: runs `body`
// and returns its exit code; a failure, thrown from it or on any other
// thread, is reported as `how` says, its message on `out`.
int run_top(const char* program, const TopFailure& how, const std::function<int()>& body,
            std::FILE* out = stdout);

}  // namespace tools
