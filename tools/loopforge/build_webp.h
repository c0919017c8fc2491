// Building the animated WebP from the loaded list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loopforge {

// How the frames are compressed.
struct WebpSettings {
    static constexpr int kDefaultQuality = 75;  // libwebp's own
    bool lossless = false;
    // Lossy: 0 (smallest) to 100 (best). Lossless: the effort, 0 to 100.
    int quality = kDefaultQuality;
};

// Whether `output` names a WebP file: it ends in ".webp", letter case ignored.
bool is_webp_name(const std::string& output);

// The interval in milliseconds as a frame duration, which WebP stores in 24
// bits: taken modulo 2^24.
std::uint32_t webp_duration(int interval_ms);

// Writes one frame for every list line from `start` on, each shown for
// `interval_ms`, repeating forever, to `output`, with the screen and the
// frames of other sizes as the GIF has them. Throws Failure, leaving no file
// at `output` (and an old one unchanged), when a picture or the output fails.
void build_webp(const std::vector<std::string>& list, std::size_t start, const std::string& output,
                int interval_ms, const WebpSettings& settings);

}  // namespace loopforge
