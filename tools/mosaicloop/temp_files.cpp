#include "temp_files.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// An append-only list that the handler can walk at any moment: a node is
// complete before the atomic store that links it in.
struct Node {
    char* path;
    std::atomic<Node*> next{nullptr};
};

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<Node*> g_head{nullptr};
Node* g_tail = nullptr;
std::atomic<pid_t> g_child{0};
std::atomic<bool> g_installed{false};
pid_t g_main_tid = 0;
pthread_t g_main_thread;
struct sigaction g_previous[std::size(kSignals)];

static_assert(std::atomic<Node*>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

void on_signal(int sig) {
    const int saved_errno = errno;
    // The engine's worker threads may catch the signal; only the main thread
    // cleans up, so that it never runs while the main thread is starting the
    // child with the signals held off.
    if (gettid() != g_main_tid) {
        pthread_kill(g_main_thread, sig);
        errno = saved_errno;
        return;
    }
    const pid_t child = g_child.load();
    if (child > 0) kill(child, sig);
    for (Node* n = g_head.load(); n != nullptr; n = n->next.load()) unlink(n->path);
    // End the way the signal would have ended us: it is held off until this
    // handler returns, and then takes its default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved_errno;
}

}  // namespace

TempFiles::TempFiles() {
    if (g_installed.exchange(true)) throw std::logic_error("TempFiles exists already");
    g_main_tid = gettid();
    g_main_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &g_previous[i]);
        // A signal that whoever started us chose to ignore stays ignored.
        if (g_previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
    }
}

TempFiles::~TempFiles() {
    remove_all();
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_child = 0;
    g_installed = false;
}

void TempFiles::add(const std::string& path) {
    auto* node = new Node;
    node->path = new char[path.size() + 1];
    std::memcpy(node->path, path.c_str(), path.size() + 1);
    if (g_tail == nullptr)
        g_head.store(node);
    else
        g_tail->next.store(node);
    g_tail = node;
}

void TempFiles::forget_last() {
    if (g_tail == nullptr) return;
    Node* before = nullptr;
    for (Node* n = g_head.load(); n != g_tail; n = n->next.load()) before = n;
    (before != nullptr ? before->next : g_head).store(nullptr);
    delete[] g_tail->path;
    delete g_tail;
    g_tail = before;
}

void TempFiles::set_child(pid_t pid) {
    g_child.store(pid);
}

std::vector<std::string> TempFiles::remove_all() {
    std::vector<std::string> failed;
    for (Node* n = g_head.load(); n != nullptr; n = n->next.load()) {
        if (unlink(n->path) != 0 && errno != ENOENT) failed.emplace_back(n->path);
    }
    // Detached before it is freed, so that a handler running in between (on
    // this thread, the only one that cleans up) never meets a freed node.
    Node* n = g_head.exchange(nullptr);
    g_tail = nullptr;
    while (n != nullptr) {
        Node* next = n->next.load();
        delete[] n->path;
        delete n;
        n = next;
    }
    return failed;
}
