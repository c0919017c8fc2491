#include "platform/cleanup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

int report_seven(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        std::printf("reported: %s\n", error.what());
    }
    return 7;
}

// Off the main thread, where no top can catch it, an exception would abort
// the run and leave its files behind.
TEST(UncaughtException, EndsTheRunAsAFailureAndItsFilesGo) {
    testkit::TempDir dir;
    const std::string file = dir / ".out.png-temp.png";
    const std::string said = dir / "said";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(said.c_str(), "w", stdout)) _exit(100);
        testkit::write_file(file, "half");
        remove_on_signal(file);
        on_uncaught_exception(report_seven);
        std::thread([] { throw std::runtime_error("out of luck"); }).join();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testkit::read_file(said), "reported: out of luck\n");
}

// A closed pipe on standard output ends the run like SIGTERM: its files go.
// (With SIGPIPE ignored by whoever started the program too: the outputs
// end-to-end test has that case, which needs a fresh program.)
TEST(BrokenPipe, EndsTheRunAndItsFilesGo) {
    testkit::TempDir dir;
    const std::string file = dir / ".out.png-temp.png";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        testkit::write_file(file, "half");
        remove_on_signal(file);
        while (::write(fds[1], "line\n", 5) > 0) {
        }
        _exit(0);  // the write failed, and the run went on
    }
    ::close(fds[1]);
    char first[5];
    ASSERT_EQ(::read(fds[0], first, sizeof first), 5);
    ::close(fds[0]);
    const int status = testkit::wait(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace platform
