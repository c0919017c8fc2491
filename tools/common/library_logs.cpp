/*
 * Silences OpenCV at its own logger and leaves keeping and handing back FFmpeg's messages to the
 * video module.
 */
#include "tools/common/library_logs.h"

#include <opencv2/core/utils/logger.hpp>

#include "video/ffmpeg_log.h"

namespace tools {

void quiet_libraries() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    video::quiet_library_logs();
}

std::string take_library_message() {
    return video::take_library_message();
}

}  // namespace tools
