/*
 * Guards and finishes the output files of the video tools: refuses an output that is the source,
 * words a failed encoder start, and commits a video only after its packets are counted.
 * commit_video may have the check write a second file with the index moved, and commit_checked
 * then commits one of the two.
 */
#include "tools/common/video_output.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/paths.h"
#include "video/written_video.h"

namespace tools {
namespace {

// The open file as the writers take it (an AtomicFile or an OutputFile).
template <class File>
video::OpenOutput open_output(const File& file) {
    return {file.fd(), file.temp_path(), file.path()};
}

}  // namespace

void refuse_writing_over_source(const std::string& source, const std::vector<std::string>& outputs,
                                const std::string& ending) {
    for (const std::string& output : outputs)
        if (platform::same_file(source, output))
            throw platform::Error("Output file " + output + ending);
}

void open_encoder(OutputFile& file,
                  const std::function<platform::Result<void>(const video::OpenOutput&)>& open) {
    const platform::Result<void> opened = open(open_output(file));
    if (!opened) file.fail(file.path() + ": " + opened.problem().reason);
}

void commit_video(OutputFile& file, int64_t frames, bool faststart) {
    // Without a second file the check still runs; the index stays where it is.
    std::optional<platform::AtomicFile> front;
    if (faststart && video::index_can_move(file.path())) {
        if (auto made = platform::AtomicFile::create(file.path())) front = std::move(made.value());
    }
    // The check gets a null copy unless the second file was made.
    const video::OpenOutput copy = front ? open_output(*front) : video::OpenOutput{};
    const video::VideoCheck check = video::check_video(open_output(file), front ? &copy : nullptr);
    // Thrown before either file is committed: 99 packets for 100 frames fail, 100 or more pass.
    if (check.packets < frames)
        throw platform::Error("Can't write output file: " + file.path(), 1,
                              video::shortfall_reason(file.temp_path(), check.packets, frames));
    // A second file that the check did not fill is passed over for the first.
    commit_checked(file, front && check.copied ? &*front : nullptr);
}

void commit_checked(OutputFile& file, platform::AtomicFile* copy) {
    if (!copy) return file.commit();
    if (const auto committed = copy->commit(); !committed) file.fail(committed.problem().reason);
}

}  // namespace tools
