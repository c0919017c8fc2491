// Starting a helper program and waiting for it to end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ChildOutcome {
    enum class Kind { kNotStarted, kExited, kSignalled };
    Kind kind = Kind::kNotStarted;
    int value = 0;  // errno of the failed start, exit code, or signal number
};

struct ChildHooks {
    // Called with the child's pid right after the start, while SIGINT and
    // SIGTERM are held off, so a handler never misses a child that exists.
    std::function<void(pid_t)> started;
    // Called once the child has ended but before it is reaped, while its pid
    // cannot yet be taken by another process.
    std::function<void()> ended;
};

// Runs argv[0] with the arguments argv[1..] exactly as given, without a shell,
// in the caller's working directory and with the caller's standard streams
// and environment. A program name without "/" is looked up on PATH. Waits
// without a time limit.
ChildOutcome run_child(const std::vector<std::string>& argv, const ChildHooks& hooks = {});
