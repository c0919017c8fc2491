#include "platform/cleanup.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Slots stay allocated for the run; a freed slot is empty and reused. Only
// the main thread changes them, with the signals held.
std::vector<char*>* g_paths = nullptr;
std::atomic<pid_t> g_child{0};
std::atomic<pid_t> g_children[kMaxSignalledChildren];
bool g_installed = false;

static_assert(std::atomic<pid_t>::is_always_lock_free);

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
    }
    // End as the signal would have: it is held until this handler returns,
    // then takes its default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved_errno;
}

}  // namespace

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
        if (old.sa_handler != SIG_IGN) sigaction(s, &sa, nullptr);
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
