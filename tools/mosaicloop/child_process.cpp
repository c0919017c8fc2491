/*
 * Starts a program with posix_spawn and turns its end into a ChildOutcome. Signals are held from
 * before the spawn until hooks.started returns; the wait runs with the caller's own mask again.
 * The end is then seen in two steps, first without reaping so that hooks.ended runs while the pid
 * is still the child's, then with waitpid to collect the status.
 */
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace {

class SpawnAttr {
  public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        // Destroying an attribute object that was never initialised is undefined, hence the flag.
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Holds SIGINT and SIGTERM off for the calling thread while it lives.
class HeldSignals {
  public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    // Puts the old mask back instead of unblocking, so a signal the caller had already blocked
    // stays blocked.
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    const sigset_t& previous() const { return previous_; }

  private:
    sigset_t previous_;
};

}  // namespace

ChildOutcome run_child(const std::vector<std::string>& argv, const ChildHooks& hooks) {
    ChildOutcome outcome;
    if (argv.empty()) {
        outcome.value = EINVAL;
        return outcome;
    }
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn; the cast just suits the char*
    // signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // A SIGCHLD ignored by whoever started us would have the child reaped
    // behind our back, and its exit code lost.
    struct sigaction chld {};
    if (sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
        chld.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &chld, nullptr);
    }

    pid_t pid = 0;
    {
        HeldSignals held;
        SpawnAttr attr;
        if (!attr.ok()) {
            outcome.value = ENOMEM;
            return outcome;
        }
        // The child starts with the signal mask the caller had, not the held one.
        posix_spawnattr_setsigmask(attr.get(), &held.previous());
        posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK);
        const bool search = argv[0].find('/') == std::string::npos;
        // Both calls return the error number itself, so errno is not consulted.
        const int err = search
                            ? posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ)
                            : posix_spawn(&pid, args[0], nullptr, attr.get(), args.data(), environ);
        if (err != 0) {
            outcome.value = err;
            return outcome;
        }
        if (hooks.started) hooks.started(pid);
    }

    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable. A handled signal can interrupt the wait with EINTR,
    // and then it starts over.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (hooks.ended) hooks.ended();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        outcome.kind = ChildOutcome::Kind::kSignalled;
        outcome.value = WTERMSIG(status);
    } else {
        outcome.kind = ChildOutcome::Kind::kExited;
        outcome.value = WEXITSTATUS(status);
    }
    return outcome;
}
