#include "library_logs.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>

namespace tools {
namespace {

thread_local std::string last_message;

void keep_message(void* avcl, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    int prefix = 0;  // without the "[context @ address]" head
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (!text.empty()) last_message = text;
}

}  // namespace

void quiet_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        av_log_set_callback(keep_message);
    });
}

std::string take_library_message() {
    std::string text;
    text.swap(last_message);
    return text;
}

}  // namespace tools
