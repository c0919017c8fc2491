/*
 * Replaces FFmpeg's log output with a callback that stores the latest warning or error per thread,
 * for the thread that made the failing call to collect.
 */
#include "video/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace video {
namespace {

thread_local std::string last_message;

void keep_message(void*, int level, const char* fmt, va_list args) {
    // FFmpeg's levels fall as severity rises, so this drops info and debug lines.
    if (level > AV_LOG_WARNING) return;
    // Formatted without its context: reason lines quote the words alone.
    char line[1024];
    int prefix = 1;
    av_log_format_line2(nullptr, level, fmt, args, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    // A blank message leaves the earlier one in place.
    if (!text.empty()) last_message = text;
}

}  // namespace

void quiet_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(keep_message); });
}

std::string plain_library_text(const std::string& line) {
    size_t at = 0;
    for (;;) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size() || line[at] != '[') break;
        const size_t close = line.find(']', at);
        // Without a later " @ 0x", find gives npos, which exceeds close, so "[ERROR] Could not
        // open codec" stays whole.
        if (close == std::string::npos || line.find(" @ 0x", at) > close) break;
        at = close + 1;
    }
    // When only contexts or spaces were there, at equals the size and substr gives an empty
    // string.
    return line.substr(at);
}

std::string take_library_message() {
    std::string text;
    text.swap(last_message);
    return text;
}

}  // namespace video
