#include "video/codec.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

namespace video {

std::vector<std::string> default_codes(const std::string& output_name) {
    std::string ext = std::filesystem::path(output_name).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The FFmpeg writer picks the container from the extension; each list holds
    // codes that container takes. "avc1" rather than "H264": the MP4 and MOV
    // muxers know H.264 only under that tag.
    if (ext == ".mp4" || ext == ".mov" || ext == ".mkv") return {"avc1", "mp4v"};
    // VP9 first would be the smaller file, but its encoder at the writer's
    // settings runs about ten times slower than VP8's.
    if (ext == ".webm") return {"VP80", "VP90"};
    return {"MJPG"};
}

int fourcc_value(const std::string& code) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(code.at(i));
    return static_cast<int>(value);
}

}  // namespace video
