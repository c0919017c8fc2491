#include "platform/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// check_runnable() in a child that has given up root, if it had it: root may
// run what others may not, and the test runs as root on CI.
int check_runnable_as_nobody(const fs::path& program) {
    fs::permissions(program.parent_path(), fs::perms::all);  // nobody must reach it
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(200);
        const Result<void> r = check_runnable(program);
        _exit(r.ok() ? 0 : r.problem().err);  // errno values fit an exit code
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(CheckRunnable, FindsWhatCanBeStartedAndSaysWhyNot) {
    testkit::TempDir dir;
    std::ofstream(dir / "script") << "#!/bin/sh\nexit 4\n";
    fs::permissions(dir / "script", fs::perms::owner_all);
    std::ofstream(dir / "plain") << "text";
    fs::create_directory(dir / "folder");
    const auto err = [](const Result<void>& r) { return r.ok() ? 0 : r.problem().err; };
    EXPECT_EQ(err(check_runnable(dir / "script")), 0);
    EXPECT_EQ(err(check_runnable("sh")), 0);  // found on PATH
    EXPECT_EQ(err(check_runnable(dir / "missing")), ENOENT);
    EXPECT_EQ(check_runnable(dir / "missing").problem().reason, std::strerror(ENOENT));
    EXPECT_EQ(err(check_runnable(dir / "missing/script")), ENOENT);
    EXPECT_EQ(err(check_runnable("no-such-program-anywhere")), ENOENT);
    EXPECT_EQ(check_runnable_as_nobody(dir / "plain"), EACCES);
    EXPECT_EQ(err(check_runnable(dir / "folder")), EACCES);

    const ChildOutcome done = run_child({dir / "script", "ignored"});
    EXPECT_EQ(done.kind, ChildOutcome::Kind::kExited);
    EXPECT_EQ(done.value, 4);
    const ChildOutcome killed = run_child({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.kind, ChildOutcome::Kind::kSignalled);
    EXPECT_EQ(killed.value, SIGTERM);
    const ChildOutcome missing = run_child({dir / "missing"});
    EXPECT_EQ(missing.kind, ChildOutcome::Kind::kNotStarted);
    EXPECT_EQ(missing.value, ENOENT);
}

}  // namespace
}  // namespace platform
