/*
 * Checks how a failure at a program's top is worded, which exit code it gives and that it is
 * printed once. The first test feeds top_error ready-made exception pointers and compares message,
 * reason and code. The others go through run_top: within this process where the body's failure is
 * caught, and in a forked child where a worker's uncaught exception has to end the whole process.
 */
#include "tools/common/top_failure.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace tools {
namespace {

TEST(TopError, AFailedAllocationIsALackOfMemoryAndAnythingElseTheOtherLine) {
    // Code 4 differs from TopFailure's default of 1, so a case that lost `how.code` would show.
    const TopFailure how{"Not enough memory to make out.png", "Can't make out.png", 4};
    const struct {
        std::exception_ptr thrown;
        std::string message;
        std::string reason;
    } cases[] = {
        {std::make_exception_ptr(std::bad_alloc()), how.no_memory, "an allocation failed"},
        {std::make_exception_ptr(cv::Exception(
             cv::Error::StsNoMem, "Failed to allocate 576768000 bytes", "f", "a.cpp", 1)),
         how.no_memory, "Failed to allocate 576768000 bytes"},
        {std::make_exception_ptr(std::system_error(
             std::make_error_code(std::errc::resource_unavailable_try_again), "thread")),
         how.no_memory, "a thread could not be started: thread: Resource temporarily unavailable"},
        {std::make_exception_ptr(
             std::runtime_error("pthread_create has failed: Resource temporarily unavailable")),
         how.no_memory,
         "a worker thread could not be started: pthread_create has failed: Resource temporarily "
         "unavailable"},
        {std::make_exception_ptr(std::runtime_error("odd\nthing")), how.other, "odd thing"},
        {std::make_exception_ptr(
             cv::Exception(cv::Error::StsBadArg, "bad size", "resize", "a.cpp", 1)),
         how.other, "OpenCV error: bad size (resize)"},
        {std::make_exception_ptr(42), how.other, "an unknown failure"},
        // std::terminate with no exception (a pure virtual call).
        {std::exception_ptr(), how.other, "the run ended unexpectedly"},
        {std::make_exception_ptr(OutOfMemory("a.mp4: no threads")), how.no_memory,
         "a.mp4: no threads"},
    };
    // The rows also pin the order of the catch clauses: OutOfMemory is a std::bad_alloc, and its
    // own words survive only because it is caught first. The "odd\nthing" row shows a line break
    // turned into a space, which keeps a reason to one line.
    for (const auto& c : cases) {
        const platform::Error e = top_error(c.thrown, how);
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_EQ(e.code(), 4);
    }
    // The program's own error passes as it is.
    const platform::Error own = top_error(
        std::make_exception_ptr(platform::Error("Can't open source file: a", 1, "why")), how);
    // Code 1 comes from the error itself; `how` would have given 4.
    EXPECT_EQ(std::make_tuple(std::string(own.what()), own.code(), own.reason()),
              std::make_tuple(std::string("Can't open source file: a"), 1, std::string("why")));
    // tweenix's line carries the words itself.
    const platform::Error said = top_error(std::make_exception_ptr(std::runtime_error("boom")),
                                           {"Not enough memory", "Error: ", 1, true});
    EXPECT_EQ(std::make_pair(std::string(said.what()), said.reason()),
              std::make_pair(std::string("Error: boom"), std::string()));
    // And OpenCV's failure is a line of its own there, a lack of memory still not.
    TopFailure tweenix{"Not enough memory", "Error: ", 1, true};
    tweenix.opencv_line_alone = true;
    const platform::Error opencv = top_error(
        std::make_exception_ptr(cv::Exception(cv::Error::StsBadArg, "bad size", "resize", "a", 1)),
        tweenix);
    EXPECT_EQ(std::make_pair(std::string(opencv.what()), opencv.reason()),
              std::make_pair(std::string("OpenCV error: bad size (resize)"), std::string()));
    const platform::Error memory = top_error(
        std::make_exception_ptr(cv::Exception(cv::Error::StsNoMem, "no room", "f", "a", 1)),
        tweenix);
    // StsNoMem is tested before opencv_line_alone, so the reason stays, and it is the bare error
    // text without the function's name.
    EXPECT_EQ(std::make_pair(std::string(memory.what()), memory.reason()),
              std::make_pair(std::string("Not enough memory"), std::string("no room")));
}

// What run_top printed on its `out` (the message) and returned.
std::pair<std::string, int> run_top_with(const std::function<int()>& body) {
    std::FILE* out = std::tmpfile();
    const int code = run_top("prog", {"Not enough memory to make x", "Can't make x", 3}, body, out);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return {text, code};
}

TEST(RunTop, PassesTheBodysCodeAndPrintsAFailureOnceOnItsStream) {
    // Four runs share one process. Each run_top starts with report_uncaught, which clears the mark
    // that a failure was said; without that, the bad_alloc run would print nothing and return the
    // earlier 2 instead of 3.
    EXPECT_EQ(run_top_with([] { return 7; }), std::make_pair(std::string(), 7));
    EXPECT_EQ(run_top_with([]() -> int { throw platform::Error("Invalid cols=0", 2); }),
              std::make_pair(std::string("Invalid cols=0\n"), 2));
    // Only the message is expected here; the reason, "an allocation failed", does not belong on
    // this stream.
    EXPECT_EQ(run_top_with([]() -> int { throw std::bad_alloc(); }),
              std::make_pair(std::string("Not enough memory to make x\n"), 3));
    EXPECT_EQ(run_top_with([]() -> int { throw std::runtime_error("odd"); }),
              std::make_pair(std::string("Can't make x\n"), 3));
}

// The main thread says its failure, then a worker's exception reaches the
// top too (as when both run out of memory): one line, the first one's code.
TEST(RunTop, AWorkersFailureAfterTheMainThreadsIsNotSaidAgain) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The worker's exception ends the process it happens in, so that has to be a child and not the
    // test program.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        ::close(fds[0]);
        // Static, so the detached worker can use it without a capture and after the body has been
        // left.
        static std::atomic<bool> said{false};
        run_top("prog", {"Not enough memory to make x", "Can't make x", 3}, []() -> int {
            std::thread([] {
                while (!said) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                throw std::runtime_error("late");
            }).detach();
            // Thrown while the worker still waits on `said`, so this failure is the first one
            // reported.
            throw std::bad_alloc();
        });
        // Stdout on a pipe is buffered in blocks, so the line is pushed out before the worker is
        // let go.
        std::fflush(stdout);
        said = true;
        // The worker's failure ends the run.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        // Reached only if the worker's exception did not end the child within the 20 seconds; 99
        // then fails the check for 3. _exit also keeps the child from running on into the test
        // framework.
        _exit(99);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    // Ends when the last write end closes, which is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An abort would end the child by a signal and fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Both failures carry code 3, so it is the text that shows the worker's "Can't make x" was not
    // added.
    EXPECT_EQ(text, "Not enough memory to make x\n");
}

}  // namespace
}  // namespace tools
