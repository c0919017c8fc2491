// Test helper: a GIF file read back with giflib, record by record, and its
// frames composed as a viewer shows them.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace gif_inspect {

struct Extension {
    int function;       // 0xF9 control, 0xFF application, 0x00 a continued sub-block
    std::string bytes;  // the sub-block's data
};

struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<Extension> extensions;  // those ahead of this image, in file order
    bool has_control = false;
    int delay = -1;
    int transparent = -1;
    int disposal = -1;
    int colours = 0;  // entries of the colour table used
    cv::Mat screen;   // BGR, the logical screen after this frame
};

struct Gif {
    std::string signature;  // "GIF89a"
    int width = 0, height = 0;
    bool global_table = false;
    std::vector<Frame> frames;
};

// Throws std::runtime_error when giflib cannot read the file.
Gif load(const std::string& path);

}  // namespace gif_inspect
