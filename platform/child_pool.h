// Several children at work side by side, each writing to streams of the
// caller's choice. A signal that ends our run is passed on to all of them
// (see cleanup.h); children still running when the pool goes are stopped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/cpu_budget.h"
#include "platform/result.h"

namespace platform {

class ChildPool {
  public:
    ChildPool() = default;
    ~ChildPool();
    ChildPool(const ChildPool&) = delete;
    ChildPool& operator=(const ChildPool&) = delete;

    // Runs the program at `path` with `argv` (argv[0] as given, so a program
    // may start itself through /proc/self/exe under its own name), standard
    // output on `out_fd` and standard error on `err_fd`. Returns the pid, or
    // a kIo Problem with the errno when it could not be started.
    Result<pid_t> start(const std::string& path, const std::vector<std::string>& argv, int out_fd,
                        int err_fd);

    struct Ended {
        pid_t pid = 0;
        ChildOutcome outcome;
    };
    // Waits up to `timeout_ms` for one child to end (-1: no limit). pid 0 on
    // a timeout or when no child runs. With `also_fd`, returns (pid 0) as
    // soon as that descriptor is readable too, children or none.
    Ended wait_one(int timeout_ms, int also_fd = -1);

    size_t running() const { return children_.size(); }

  private:
    struct Child {
        pid_t pid;
        int pidfd;
    };
    Ended reap(size_t index);

    std::vector<Child> children_;
};

// The memory the system can still give out, in bytes (0 when unknown).
long long available_memory();

}  // namespace platform
