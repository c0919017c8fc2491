// The thumbnail track that vtt=1 writes beside the sheets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mosa_data.h"

// Writes the track `vtt_name` for the sheets of `m` taken at output frames
// `offsets` and written as `pictures` (same order), whole or not at all.
// `shown`: as for plan_cues(). Throws platform::Error ("Can't write WebVTT
// file: NAME" and the reason) when it cannot be written; then there is no
// such file.
void write_thumbnail_track(const MosaData& m, const std::string& vtt_name,
                           const std::vector<std::string>& pictures,
                           const std::vector<int32_t>& offsets,
                           const std::vector<std::vector<int32_t>>* shown = nullptr);

// `picture` as a URL relative to the track file `track`, URL-encoded.
std::string track_url(const std::string& track, const std::string& picture);

// Writes `text` as the track file `name`, whole or not at all; `failure` is
// the message of the platform::Error thrown when it cannot be written.
void write_track_text(const std::string& name, const std::string& failure, const std::string& text);
