#include "keyframes.h"

#include <opencv2/videoio.hpp>

std::vector<int32_t> scan_keyframes(const std::string& path) {
    std::vector<int32_t> keys;
    try {
        // Raw mode hands out the packets as they are stored, with their key flag.
        cv::VideoCapture cap(path, cv::CAP_FFMPEG, {cv::CAP_PROP_FORMAT, -1});
        if (!cap.isOpened()) return {};
        for (int32_t n = 0; cap.grab(); ++n) {
            if (cap.get(cv::CAP_PROP_LRF_HAS_KEY_FRAME) != 0) keys.push_back(n);
            if (n == INT32_MAX) break;
        }
    } catch (const cv::Exception&) {
        return {};
    }
    return keys;
}
