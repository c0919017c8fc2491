// Where a source's keyframes are, for choosing where decoders start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Positions of the keyframes of the video stream, counted in packets, which
// is the frame index for the usual closed GOPs. Reads the packets without
// decoding them. Empty when the file cannot be read that way; callers use
// the positions to save work only, never to decide which frame a cell shows.
std::vector<int32_t> scan_keyframes(const std::string& path);
