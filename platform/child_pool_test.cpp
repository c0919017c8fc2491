/*
 * Runs three shell scripts at once in a pool and checks that each ending comes back with the right
 * outcome and output, then tries starts that must fail. Memory files stand in for the output
 * streams, and maps keyed by pid lead from an ended child back to its case, since children may end
 * in another order than they started.
 */
#include "platform/child_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>

namespace platform {
namespace {

// pread with its own position reads from the start: the file offset is shared with the child and
// stands after what it wrote.
std::string contents(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

TEST(ChildPool, RunsSideBySideEachWithItsOwnStreams) {
    struct Case {
        std::string script;
        ChildOutcome::Kind kind;
        int value;
        std::string out, err;
    };
    // The sleep keeps the first child running while the later ones are started; the last one kills
    // its own shell, so a signal number is expected.
    const Case cases[] = {
        {"echo one; echo warn >&2; sleep 0.3; exit 3", ChildOutcome::Kind::kExited, 3, "one\n",
         "warn\n"},
        {"echo two", ChildOutcome::Kind::kExited, 0, "two\n", ""},
        {"kill -SEGV $$", ChildOutcome::Kind::kSignalled, SIGSEGV, "", ""},
    };
    ChildPool pool;
    std::map<pid_t, std::pair<int, int>> fds;  // pid -> out, err
    std::map<pid_t, const Case*> of;
    for (const Case& c : cases) {
        const int out = memfd_create("out", MFD_CLOEXEC), err = memfd_create("err", MFD_CLOEXEC);
        const Result<pid_t> started = pool.start("/bin/sh", {"sh", "-c", c.script}, out, err);
        ASSERT_TRUE(started.ok()) << started.problem().reason;
        const pid_t pid = started.value();
        ASSERT_GT(pid, 0);
        fds[pid] = {out, err};
        of[pid] = &c;
    }
    // Children count as running until wait_one has reaped them, so this is 3 even if some have
    // already ended.
    EXPECT_EQ(pool.running(), 3u);
    for (int ended = 0; ended < 3;) {
        const ChildPool::Ended e = pool.wait_one(10000);  // a deadline, not a pace
        ASSERT_NE(e.pid, 0) << "no child ended within 10 s";
        const Case& c = *of.at(e.pid);
        EXPECT_EQ(e.outcome.kind, c.kind) << c.script;
        EXPECT_EQ(e.outcome.value, c.value) << c.script;
        // Read only after the child was reaped, when its output is complete.
        EXPECT_EQ(contents(fds[e.pid].first), c.out) << c.script;
        EXPECT_EQ(contents(fds[e.pid].second), c.err) << c.script;
        close(fds[e.pid].first);
        close(fds[e.pid].second);
        ++ended;
    }
    EXPECT_EQ(pool.running(), 0u);
    // An empty pool answers at once, before any poll.
    EXPECT_EQ(pool.wait_one(0).pid, 0);
    // The errno, for the caller to word; nothing is left running.
    const Result<pid_t> missing = pool.start("/no/such/program", {"x"}, 1, 2);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.problem().kind, Problem::Kind::kIo);
    EXPECT_EQ(missing.problem().err, ENOENT);
    EXPECT_EQ(missing.problem().reason, std::strerror(ENOENT));
    // An empty argv is refused before anything is spawned, although the path is good.
    EXPECT_EQ(pool.start("/bin/sh", {}, 1, 2).problem().err, EINVAL);
    EXPECT_EQ(pool.running(), 0u);
}

}  // namespace
}  // namespace platform
