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
// (one line, without the line end), then forgets it. Empty when there was none.
std::string take_library_message();

}  // namespace video
