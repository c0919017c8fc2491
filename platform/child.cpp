/*
 * Runs one helper program to its end and reports how it went; it can also tell beforehand whether
 * a program would start. run_child readies signal handling, spawns with the signals held and
 * records the pid for the signal handler. It then waits in two steps: it sees the child end and
 * clears the record, and only then reaps it and turns the status into an outcome. The argument,
 * signal and status helpers serve the child pool too.
 */
#include "platform/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/cleanup.h"

extern char** environ;

namespace platform {
namespace {

// Returns 0 or an errno. The file type is tested before access() because a folder with its execute
// bit set would pass X_OK.
int check_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// Destroys the attributes only if their init succeeded; a copy would destroy them twice, so
// copying is off.
class SpawnAttr {
  public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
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

}  // namespace

namespace {

int runnable_errno(const std::string& program) {
    if (program.empty()) return ENOENT;
    if (program.find('/') != std::string::npos) return check_file(program);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    // The search goes on past a file that may not be run, but its error is kept: with PATH /a:/b,
    // a non-executable /a/x and no /b/x give EACCES, not ENOENT.
    int found = ENOENT;
    for (;;) {
        const size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry means the current folder: /a::/b tries /a, then ., then /b.
        if (dir.empty()) dir.assign(1, '.');
        const int err = check_file(dir + "/" + program);
        if (err == 0) return 0;
        if (err != ENOENT && err != ENOTDIR) found = err;  // as execvp, keep looking
        if (colon == std::string_view::npos) return found;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

Result<void> check_runnable(const std::string& program) {
    const int err = runnable_errno(program);
    if (err == 0) return {};
    return Problem{Problem::Kind::kIo, std::strerror(err), err};
}

std::vector<char*> exec_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

void prepare_for_children() {
    struct sigaction chld {};
    if (sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
        chld.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &chld, nullptr);
    }
    install_cleanup_handlers();
}

ChildOutcome outcome_of(int status) {
    ChildOutcome outcome;
    if (WIFSIGNALED(status)) {
        outcome.kind = ChildOutcome::Kind::kSignalled;
        outcome.value = WTERMSIG(status);
    } else {
        outcome.kind = ChildOutcome::Kind::kExited;
        outcome.value = WEXITSTATUS(status);
    }
    return outcome;
}

ChildOutcome run_child(const std::vector<std::string>& argv) {
    ChildOutcome outcome;
    if (argv.empty()) {
        outcome.value = EINVAL;
        return outcome;
    }
    std::vector<char*> args = exec_args(argv);
    prepare_for_children();

    pid_t pid = 0;
    {
        // Held so that a signal never finds a child that exists but is not
        // yet known to the handler.
        SignalsHeld held;
        SpawnAttr attr;
        if (!attr.ok()) {
            outcome.value = ENOMEM;
            return outcome;
        }
        // The child starts with the signal mask the caller had, not the held one.
        posix_spawnattr_setsigmask(attr.get(), &held.previous());
        // Without this flag the mask set above is ignored, and the child would inherit the held
        // signals as blocked and not react to a SIGTERM passed on to it.
        posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK);
        const bool search = argv[0].find('/') == std::string::npos;
        const int err = search
                            ? posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ)
                            : posix_spawn(&pid, args[0], nullptr, attr.get(), args.data(), environ);
        // The spawn calls return the error number instead of setting errno; kind is still
        // kNotStarted here.
        if (err != 0) {
            outcome.value = err;
            return outcome;
        }
        set_signalled_child(pid);
    }

    // Forgotten once it has ended but before it is reaped, while its pid
    // cannot yet be taken by another process.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so the waitpid below still gets its status.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    set_signalled_child(0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return outcome_of(status);
}

}  // namespace platform
