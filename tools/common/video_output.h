// What the tools that write a video share around the encoder: the refusal to
// write over the source, the quiet open, and the check before the file counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "tools/common/output_file.h"
#include "video/output_link.h"

namespace tools {

// Refuses, with "Output file NAME" + `ending`, an output that is the source
// itself: writing it would destroy the source while it is still read.
void refuse_writing_over_source(const std::string& source, const std::vector<std::string>& outputs,
                                const std::string& ending);

// Opens an encoder into `file` through `open` (the writer keeps what the
// libraries print meanwhile off the terminal). When it does not open, fails
// `file` with the writer's reason.
void open_encoder(OutputFile& file,
                  const std::function<platform::Result<void>(const video::OpenOutput&)>& open);

// Checks the video written into `file` by its packets and renames it into
// place; with `faststart` (and a container that keeps its index at the end) a
// copy with the index at the front takes its place. Throws platform::Error
// ("Can't write output file: NAME" and the reason) when fewer than `frames`
// packets reached the file. A written video counts as written only when read
// back: OpenCV's writer drops the muxer's errors, so a full disk would
// otherwise end as success.
void commit_video(OutputFile& file, int64_t frames, bool faststart);
// Renames the checked video into place: `copy`, when given, holds it with the
// index at the front and stands for `file`. Either fails with `file`'s Error.
void commit_checked(OutputFile& file, platform::AtomicFile* copy);

}  // namespace tools
