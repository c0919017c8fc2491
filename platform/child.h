// Starting a helper program and waiting for it; a signal that ends our run is
// passed on to it (see cleanup.h).
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct ChildOutcome {
    enum class Kind { kNotStarted, kExited, kSignalled };
    Kind kind = Kind::kNotStarted;
    int value = 0;  // errno of the failed start, exit code, or signal number
};

// Whether `program` can be started: a regular file we may execute, looked up
// on PATH when the name holds no "/". Else a kIo Problem with the errno that
// starting it would give, and its words.
Result<void> check_runnable(const std::string& program);

// Runs argv[0] with the arguments argv[1..] exactly as given, without a shell,
// in the caller's working directory and with the caller's standard streams
// and environment. A program name without "/" is looked up on PATH. Waits
// without a time limit.
ChildOutcome run_child(const std::vector<std::string>& argv);

// How a child that was waited for ended, from its wait status.
ChildOutcome outcome_of(int status);

// For starting children: `argv` as exec takes it (valid while `argv` lives),
// ending with a null pointer.
std::vector<char*> exec_args(const std::vector<std::string>& argv);

// Makes sure that children can be waited for (a SIGCHLD ignored by whoever
// started us would have them reaped behind our back, their exit codes lost)
// and that a signal to us reaches the clean-up.
void prepare_for_children();

}  // namespace platform
