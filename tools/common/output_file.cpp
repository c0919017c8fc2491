/*
 * Turns each failed step of a platform::AtomicFile into one platform::Error with the caller's
 * message and exit code, plus the platform's reason.
 */
#include "tools/common/output_file.h"

#include <utility>

namespace tools {
namespace {

platform::AtomicFile created(const std::string& path, const std::string& failure, int code) {
    platform::Result<platform::AtomicFile> file = platform::AtomicFile::create(path);
    if (!file) throw platform::Error(failure, code, file.problem().reason);
    return std::move(file.value());
}

}  // namespace

// file_ is declared first and so initialised first: created() reads failure before failure_ moves
// from it. Reordering the members would break this.
OutputFile::OutputFile(const std::string& path, std::string failure, int code)
    : file_(created(path, failure, code)), failure_(std::move(failure)), code_(code) {}

void OutputFile::write(const void* data, std::size_t size) {
    if (const auto written = file_.write(data, size); !written) fail(written.problem().reason);
}

void OutputFile::commit() {
    if (const auto committed = file_.commit(); !committed) fail(committed.problem().reason);
}

void OutputFile::fail(const std::string& reason) const {
    throw platform::Error(failure_, code_, reason);
}

}  // namespace tools
