// How a lower layer says that something failed: a value or a Problem, never
// a printed line or an exit. The program that called it turns a Problem into
// an Error, with the message and exit code that its own users know.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

struct Problem {
    enum class Kind {
        kNoMemory,  // not enough memory for the work
        kBadInput,  // what was given cannot be used
        kIo,        // reading or writing a file failed
        kLibrary,   // a library refused for a reason of its own
    };
    Kind kind;
    std::string reason;  // in the user's terms
};

template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Problem problem) : v_(std::move(problem)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Problem& problem() const { return std::get<1>(v_); }

  private:
    std::variant<T, Problem> v_;
};

}  // namespace platform
