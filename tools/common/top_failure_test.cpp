#include "tools/common/top_failure.h"

#include <gtest/gtest.h>

#include <new>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <system_error>

namespace tools {
namespace {

TEST(TopError, AFailedAllocationIsALackOfMemoryAndAnythingElseTheOtherLine) {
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
    };
    for (const auto& c : cases) {
        const platform::Error e = top_error(c.thrown, how);
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_EQ(e.code(), 4);
    }
    // The program's own error passes as it is.
    const platform::Error own = top_error(
        std::make_exception_ptr(platform::Error("Can't open source file: a", 1, "why")), how);
    EXPECT_EQ(std::make_tuple(std::string(own.what()), own.code(), own.reason()),
              std::make_tuple(std::string("Can't open source file: a"), 1, std::string("why")));
    // tweenix's line carries the words itself.
    const platform::Error said = top_error(std::make_exception_ptr(std::runtime_error("boom")),
                                           {"Not enough memory", "Error: ", 1, true});
    EXPECT_EQ(std::make_pair(std::string(said.what()), said.reason()),
              std::make_pair(std::string("Error: boom"), std::string()));
}

}  // namespace
}  // namespace tools
