// A written video counts as written only when read back: OpenCV's writer
// drops the muxer's errors, so a full disk would otherwise end as success.
#pragma once

#include <cstdint>
#include <string>

#include "video/output_link.h"

namespace video {

struct VideoCheck {
    int64_t packets = -1;  // video packets found; -1: the file cannot be read
    bool copied = false;   // `copy_to` holds the same packets, index first
};

// Counts the video packets of `path` without decoding them. With `copy_to`
// (an MP4 or MOV name), also copies them there with the index at the front,
// so that the video plays while it downloads.
VideoCheck check_video(const std::string& path, const std::string& copy_to = {});
// The same for the temporary files of outputs, each reached through its
// descriptor rather than its name, which may since lead elsewhere.
VideoCheck check_video(const OpenOutput& file, const OpenOutput* copy_to);

// Whether the container of `name` keeps its index at the end unless moved
// (.mp4, .mov, .m4v).
bool index_can_move(const std::string& name);

// The reason for a shortfall of packets in `path`, for the user.
std::string shortfall_reason(const std::string& path, int64_t packets, int64_t frames);

}  // namespace video
