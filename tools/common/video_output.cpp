#include "tools/common/video_output.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "tools/common/library_logs.h"
#include "video/media_reasons.h"
#include "video/written_video.h"

namespace tools {

void refuse_writing_over_source(const std::string& source, const std::vector<std::string>& outputs,
                                const std::string& ending) {
    for (const std::string& output : outputs)
        if (platform::same_file(source, output))
            throw platform::Error("Output file " + output + ending);
}

void open_encoder(OutputFile& file, const std::string& code,
                  const std::function<bool(const std::string& path)>& open) {
    bool opened = false;
    std::string said;
    {
        platform::CaughtStderr caught;
        opened = open(file.temp_path());
        said = caught.release();
    }
    if (opened) return;
    // The library's own words where it logged them, else what it printed.
    const std::string library = take_library_message();
    file.fail(file.path() + ": " +
              video::writer_problem(file.path(), code, library.empty() ? said : library));
}

void commit_video(OutputFile& file, int64_t frames, bool faststart) {
    // Without a second file the check still runs; the index stays where it is.
    std::optional<platform::AtomicFile> front;
    if (faststart && video::index_can_move(file.path())) {
        if (auto made = platform::AtomicFile::create(file.path())) front = std::move(made.value());
    }
    const video::VideoCheck check =
        video::check_video(file.temp_path(), front ? front->temp_path() : std::string());
    if (check.packets < frames)
        throw platform::Error("Can't write output file: " + file.path(), 1,
                              video::shortfall_reason(file.temp_path(), check.packets, frames));
    if (front && check.copied) {
        // Its failure has no line of its own: the reason tells it.
        if (const auto committed = front->commit(); !committed)
            throw platform::Error("", 1, committed.problem().reason);
    } else {
        file.commit();
    }
}

}  // namespace tools
