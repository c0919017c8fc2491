// FFmpeg's own log lines, kept off the terminal. Our programs say what went
// wrong in their own words; the library's text is kept for the reason line
// where it explains a failure.
#pragma once

#include <string>

namespace video {

// From now on FFmpeg prints nothing; its warnings and errors are kept instead.
// Safe to call more than once, from any thread.
void quiet_library_logs();

// The last warning or error FFmpeg logged on this thread since the last call
// (one line, without the line end and without the "[mov,mp4,... @ 0x55...]"
// that names the logging context), then forgets it. Empty when there was none.
std::string take_library_message();

// `line` without the contexts FFmpeg puts before its messages ("[h264 @
// 0x55d0c0a1b2c0] "): what the library says, not where in memory it said it.
std::string plain_library_text(const std::string& line);

}  // namespace video
