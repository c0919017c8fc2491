// Which four-character codes the video writer is asked for.
#pragma once

#include <string>
#include <vector>

namespace video {

// The codes to try for an output file without "fourcc=", best first, chosen by
// the name's extension (any letter case): H.264, else MPEG-4 part 2, for .mp4,
// .mov and .mkv; MJPG for .avi; VP8, else VP9, for .webm; MJPG otherwise.
std::vector<std::string> default_codes(const std::string& output_name);

// The writer's code for the first four characters of `code` (c1 + c2 << 8 ...),
// each taken as its byte value. `code` must have at least four characters.
int fourcc_value(const std::string& code);

}  // namespace video
