// Why a video file could not be opened, for the reason line under a
// program's failure message.
#pragma once

#include <string>

#include "platform/result.h"

namespace video {

// Whether `path` is a usable source: a Problem with the reason ("no such
// file", "not a media file", "no video stream", ...) when it is not.
platform::Result<void> check_source(const std::string& path);

// Why OpenCV's writer would not open `path` with the codec `fourcc` (four
// characters): a container FFmpeg does not know, or a codec this build
// cannot write into it (with the codes it can). `library_text` is what the
// libraries said meanwhile; it is the reason when nothing else explains.
std::string writer_problem(const std::string& path, const std::string& fourcc,
                           const std::string& library_text);

}  // namespace video
