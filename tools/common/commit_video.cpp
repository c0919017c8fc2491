/*
 * Reads the finished temporary file back once, counting its packets and, where wanted, filling a
 * second file with the index in front, so that nothing takes the output's name before the count is
 * known.
 */
#include "tools/common/commit_video.h"

#include <memory>
#include <string>

#include "platform/error.h"
#include "video/written_video.h"

namespace tools {

void commit_video(platform::AtomicFile& file, int64_t frames, bool faststart) {
    std::unique_ptr<platform::AtomicFile> front;
    if (faststart && video::index_can_move(file.path())) {
        try {
            front = std::make_unique<platform::AtomicFile>(file.path(), "");
        } catch (const platform::Error&) {
            front.reset();  // the check still runs; the index stays where it is
        }
    }
    const video::VideoCheck check =
        video::check_video(file.temp_path(), front ? front->temp_path() : std::string());
    // With `frames` at 100, 99 packets throw before either commit, while 100 or more pass.
    if (check.packets < frames)
        throw platform::Error("Can't write output file: " + file.path(), 1,
                              video::shortfall_reason(file.temp_path(), check.packets, frames));
    if (front && check.copied)
        front->commit();
    else
        file.commit();
}

}  // namespace tools
