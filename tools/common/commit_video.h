// A written video counts as written only when read back: OpenCV's writer
// drops the muxer's errors, so a full disk would otherwise end as success.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace tools {

// Checks the video written into `file` by its packets and renames it into
// place; with `faststart` (and a container that keeps its index at the end) a
// copy with the index at the front takes its place. Throws platform::Error
// ("Can't write output file: NAME" and the reason) when fewer than `frames`
// packets reached the file.
void commit_video(platform::AtomicFile& file, int64_t frames, bool faststart);

}  // namespace tools
