// The one way a failure travels in every program: thrown where it is found,
// caught once at the program's top, which prints the message line on
// standard output and the reason, when there is one, on standard error.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/result.h"

namespace platform {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, int code = 1, std::string reason = {})
        : std::runtime_error(message), code_(code), reason_(std::move(reason)) {}

    // The exit code the program ends with.
    int code() const { return code_; }
    // Why, in the user's terms (empty when the message says it all).
    const std::string& reason() const { return reason_; }

  private:
    int code_;
    std::string reason_;
};

// The words for a failed file operation's errno, naming `path` where it helps.
std::string describe_errno(int err, const std::string& path);

// The same failure as a kIo Problem, carrying the errno.
Problem io_problem(int err, const std::string& path);

// Prints `e` as the program's top does: message on `out` (standard output),
// reason on standard error prefixed by the program name. Returns e.code().
int report(const Error& e, const char* program, std::FILE* out = stdout);

}  // namespace platform
