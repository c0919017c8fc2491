#include "tools/common/top_failure.h"

#include <tbb/global_control.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <system_error>

#include "platform/cleanup.h"
#include "platform/cpu_budget.h"

namespace tools {
namespace {

// Each line break becomes a space and trailing spaces go, so "a\nb\n" gives "a b".
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Set once, before any other thread could fail.
const char* g_program = nullptr;
// An owned heap copy, so the handler does not depend on the caller's object staying alive.
TopFailure* g_how = nullptr;

// A run says one failure: a worker's exception and the main thread's own
// can end it at the same moment (both out of memory, say). The first says
// its line; any other takes its exit code.
std::mutex g_said_mutex;
bool g_said = false;
int g_said_code = 1;

int say_once(const platform::Error& e, const char* program, std::FILE* out) {
    std::lock_guard<std::mutex> lock(g_said_mutex);
    if (!g_said) {
        g_said_code = platform::report(e, program, out);
        g_said = true;
    }
    return g_said_code;
}

int report_uncaught_now(std::exception_ptr e) {
    if (g_program == nullptr || g_how == nullptr) return 1;
    return say_once(top_error(e, *g_how), g_program, stdout);
}

}  // namespace

platform::Error top_error(std::exception_ptr e, const TopFailure& how) {
    const auto memory = [&](const std::string& why) {
        return platform::Error(how.no_memory, how.code, why);
    };
    const auto other = [&](const std::string& why) {
        if (how.other_with_text) return platform::Error(how.other + why, how.code);
        return platform::Error(how.other, how.code, why);
    };
    // Ended with no exception at all (a pure virtual call in a library's
    // thread while the process exits, say): nothing to rethrow.
    if (!e) return other("the run ended unexpectedly");
    try {
        std::rethrow_exception(e);
    } catch (const platform::Error& error) {
        return error;
    } catch (const OutOfMemory& error) {
        return memory(error.why());
    } catch (const std::bad_alloc&) {
        return memory("an allocation failed");
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem) return memory(one_line(error.err));
        const std::string said = one_line("OpenCV error: " + error.err + " (" + error.func + ")");
        if (how.opencv_line_alone) return platform::Error(said, how.code);
        return other(said);
    } catch (const std::system_error& error) {
        // std::thread's way of saying that no thread could be made.
        if (error.code() == std::errc::resource_unavailable_try_again)
            return memory("a thread could not be started: " + one_line(error.what()));
        return other(one_line(error.what()));
    } catch (const std::exception& error) {
        const std::string what = one_line(error.what());
        // The task scheduler's way of saying the same.
        if (what.find("pthread_create") != std::string::npos)
            return memory("a worker thread could not be started: " + what);
        return other(what);
    } catch (...) {
        return other("an unknown failure");
    }
}

void report_uncaught(const char* program, const TopFailure& how) {
    {
        std::lock_guard<std::mutex> lock(g_said_mutex);
        g_said = false;
    }
    g_program = program;
    delete g_how;
    g_how = new TopFailure(how);
    platform::on_uncaught_exception(report_uncaught_now);
}

int run_top(const char* program, const TopFailure& how, const std::function<int()>& body,
            std::FILE* out) {
    report_uncaught(program, how);
    // Every stage's threads come out of one budget: the cores this run was
    // given, or the share its parent handed down.
    tbb::global_control budget(tbb::global_control::max_allowed_parallelism,
                               static_cast<size_t>(platform::thread_budget()));
    cv::setNumThreads(platform::thread_budget());
    tbb::task_scheduler_handle workers{tbb::attach{}};
    try {
        const int code = body();
        // The budget's end lifts the limit, which would wake new workers just
        // before exit: the scheduler's are finished first.
        tbb::finalize(workers, std::nothrow);
        return code;
    } catch (...) {
        const int code = say_once(top_error(std::current_exception(), how), program, out);
        // Workers left half started (out of memory, say) must not still be
        // running when the library's own statics go at exit.
        tbb::finalize(workers, std::nothrow);
        return code;
    }
}

}  // namespace tools
