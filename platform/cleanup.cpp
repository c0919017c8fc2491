#include "platform/cleanup.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

namespace platform {
namespace {

// SIGPIPE: the reader of our standard output or error went away (`| head`).
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Slots stay allocated for the run; a freed slot is empty and reused. Only
// the main thread changes them, with the signals held.
std::vector<char*>* g_paths = nullptr;
std::atomic<pid_t> g_child{0};
std::atomic<pid_t> g_children[kMaxSignalledChildren];
bool g_installed = false;

static_assert(std::atomic<pid_t>::is_always_lock_free);

// Tells the children, waits a few seconds for them to clean up, and removes
// our own files.
void stop_children_and_remove_files(int sig) {
    const pid_t child = g_child.load();
    if (child > 0) kill(child, sig);
    bool waiting = false;
    for (auto& c : g_children) {
        const pid_t pid = c.load();
        if (pid > 0) {
            kill(pid, sig);
            waiting = true;
        }
    }
    // Each child removes its own unfinished files; give them a few seconds.
    for (int round = 0; waiting && round < 500; ++round) {
        waiting = false;
        for (auto& c : g_children) {
            const pid_t pid = c.load();
            if (pid <= 0) continue;
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                continue;
            waiting = true;
        }
        const timespec pause{0, 10'000'000};
        if (waiting) nanosleep(&pause, nullptr);
    }
    if (g_paths != nullptr) {
        for (char* path : *g_paths)
            if (path != nullptr) unlink(path);
        // Folders go once the files in them have.
        for (char* path : *g_paths)
            if (path != nullptr) rmdir(path);
    }
}

void on_signal(int sig) {
    const int saved_errno = errno;
    const pid_t self = getpid();
    // Another thread (an engine worker, the encoder) passes it to the main
    // thread, whose registrations are never half done when it runs there.
    if (static_cast<pid_t>(syscall(SYS_gettid)) != self) {
        syscall(SYS_tgkill, self, self, sig);
        errno = saved_errno;
        return;
    }
    stop_children_and_remove_files(sig);
    // End as the signal would have: it is held until this handler returns,
    // then takes its default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved_errno;
}

int (*g_report)(std::exception_ptr) = nullptr;

[[noreturn]] void on_terminate() {
    // Only the first thread here reports; any other waits for it to end the run.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) pause();
    int code = 1;
    if (g_report != nullptr) {
        try {
            code = g_report(std::current_exception());
        } catch (...) {
        }
    }
    std::fflush(stdout);
    {
        SignalsHeld held;
        stop_children_and_remove_files(SIGTERM);
    }
    _exit(code);
}

}  // namespace

void on_uncaught_exception(int (*report)(std::exception_ptr)) {
    g_report = report;
    std::set_terminate(on_terminate);
}

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : kSignals) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void install_cleanup_handlers() {
    SignalsHeld held;
    if (g_installed) return;
    g_installed = true;
    if (g_paths == nullptr) g_paths = new std::vector<char*>();  // lives as long as the process
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kSignals) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        // An ignored SIGPIPE is mostly inherited by accident (services, some
        // launchers); writes would then fail unseen and the run go on as if
        // someone still read it.
        if (old.sa_handler != SIG_IGN || s == SIGPIPE) sigaction(s, &sa, nullptr);
    }
}

int remove_on_signal(const std::string& path) {
    install_cleanup_handlers();
    SignalsHeld held;
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    for (size_t i = 0; i < g_paths->size(); ++i) {
        if ((*g_paths)[i] == nullptr) {
            (*g_paths)[i] = copy;
            return static_cast<int>(i);
        }
    }
    g_paths->push_back(copy);
    return static_cast<int>(g_paths->size() - 1);
}

void forget_on_signal(int slot) {
    if (g_paths == nullptr || slot < 0 || slot >= static_cast<int>(g_paths->size())) return;
    SignalsHeld held;
    delete[](*g_paths)[slot];
    (*g_paths)[slot] = nullptr;
}

void set_signalled_child(pid_t pid) {
    g_child.store(pid);
}

bool add_signalled_child(pid_t pid) {
    for (auto& c : g_children) {
        pid_t empty = 0;
        if (c.compare_exchange_strong(empty, pid)) return true;
    }
    return false;
}

void forget_signalled_child(pid_t pid) {
    for (auto& c : g_children) {
        pid_t expected = pid;
        if (c.compare_exchange_strong(expected, 0)) return;
    }
}

}  // namespace platform
