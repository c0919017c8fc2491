/*
 * Spawns children with redirected output and collects them one by one as they end. Starting a
 * child enters it both in the pool's own list and in the signal handler's table, and reap() takes
 * it out of both, so the two stay in step. Waiting rests on one pidfd per child, with a poll by
 * pid where none could be opened. The calls that start children belong on the main thread, as the
 * handler's table requires.
 */
#include "platform/child_pool.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/child.h"
#include "platform/cleanup.h"

extern char** environ;

namespace platform {
namespace {

// Owns the two spawn objects, so that each early return in start() releases them; each is
// destroyed only if its own init succeeded.
class SpawnSetup {
  public:
    SpawnSetup() {
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attr_ok_) posix_spawnattr_destroy(&attr_);
        if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    bool ok() const { return attr_ok_ && actions_ok_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool attr_ok_ = false, actions_ok_ = false;
};

Problem not_started(int err) {
    return Problem{Problem::Kind::kIo, std::strerror(err), err};
}

}  // namespace

ChildPool::~ChildPool() {
    // All are signalled before any is waited for, so they shut down side by side.
    for (const Child& c : children_) kill(c.pid, SIGTERM);
    while (!children_.empty()) reap(children_.size() - 1);
}

Result<pid_t> ChildPool::start(const std::string& path, const std::vector<std::string>& argv,
                               int out_fd, int err_fd) {
    if (argv.empty()) return not_started(EINVAL);
    std::vector<char*> args = exec_args(argv);
    prepare_for_children();

    // Held so that a signal never finds a child that exists but is not yet
    // known to the handler.
    SignalsHeld held;
    SpawnSetup setup;
    if (!setup.ok()) return not_started(ENOMEM);
    // The child gets the mask from before the hold; otherwise it would inherit SIGTERM blocked and
    // the pool could not stop it that way.
    posix_spawnattr_setsigmask(setup.attr(), &held.previous());
    posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_adddup2(setup.actions(), out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), err_fd, STDERR_FILENO);
    pid_t pid = 0;
    const int err =
        posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), environ);
    if (err != 0) return not_started(err);
    add_signalled_child(pid);
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    children_.push_back({pid, fd});
    return pid;
}

ChildPool::Ended ChildPool::reap(size_t index) {
    // A copy, since the erase below would leave a reference pointing at another child or past the
    // end.
    const Child c = children_[index];
    children_.erase(children_.begin() + static_cast<long>(index));
    // Forgotten once it has ended but before it is reaped, while its pid
    // cannot yet be taken by another process.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
        SignalsHeld held;
        forget_signalled_child(c.pid);
    }
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (c.pidfd >= 0) close(c.pidfd);
    return {c.pid, outcome_of(status)};
}

ChildPool::Ended ChildPool::wait_one(int timeout_ms, int also_fd) {
    if (children_.empty() && also_fd < 0) return {};
    std::vector<pollfd> fds;
    for (const Child& c : children_) {
        // Pushed in the order of children_, with also_fd last, so fds[i] belongs to children_[i].
        // poll skips a negative descriptor and leaves its revents 0.
        fds.push_back({c.pidfd, POLLIN, 0});
        // Without pidfds (an old kernel) the children are asked in turn below.
        if (c.pidfd < 0 && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;
    }
    if (also_fd >= 0) fds.push_back({also_fd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n > 0) {
        for (size_t i = 0; i < children_.size(); ++i)
            if (fds[i].revents != 0) return reap(i);
    }
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i].pidfd >= 0) continue;
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays
        // 0, hence the comparison.
        if (waitid(P_PID, static_cast<id_t>(children_[i].pid), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == children_[i].pid)
            return reap(i);
    }
    return {};
}

long long available_memory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Other lines fail to match and leave kb at 0; a match of 2048 kB gives 2097152 bytes.
        if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb * 1024;
}

}  // namespace platform
