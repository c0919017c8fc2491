// How a lower layer says that something failed: a value or a Problem, never
// a printed line or an exit. The program that called it turns a Problem into
// an Error, with the message and exit code that its own users know.
#pragma once

#include <optional>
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
    // The errno behind a kIo problem, where there is one: a caller that knows
    // more than the step that failed (the file's name) words the reason from it.
    int err = 0;
};

template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Problem problem) : v_(std::move(problem)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Taken out of a Result that is not kept: `auto f = make().value();`.
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Problem& problem() const { return std::get<1>(v_); }

  private:
    std::variant<T, Problem> v_;
};

// A step that gives nothing back: done, or a Problem.
template <>
class Result<void> {
  public:
    Result() = default;
    Result(Problem problem) : problem_(std::move(problem)) {}

    bool ok() const { return !problem_; }
    explicit operator bool() const { return ok(); }
    const Problem& problem() const { return *problem_; }

  private:
    std::optional<Problem> problem_;
};

}  // namespace platform
