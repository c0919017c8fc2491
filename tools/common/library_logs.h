// The video libraries' own log lines, kept off the terminal: the programs say
// what went wrong in their own words, with the library's text kept for the
// reason line where it explains a failure.
#pragma once

#include <string>

namespace tools {

// OpenCV says nothing from now on; FFmpeg's warnings and errors are kept
// instead of printed. Safe to call more than once.
void quiet_libraries();

// FFmpeg's last warning or error on this thread since the last call (one
// line), then forgets it. Empty when there was none.
std::string take_library_message();

}  // namespace tools
