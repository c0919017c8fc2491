#include "engine/job.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/header_text.h"

namespace {

std::string format(const char* fmt, auto... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

std::string check_grid(const MosaData& m) {
    if (m.cols < 1 || m.cols > kMaxGrid)
        return format("Invalid cols=%d: the grid takes 1 to %d columns", m.cols, kMaxGrid);
    if (m.rows < 1 || m.rows > kMaxGrid)
        return format("Invalid rows=%d: the grid takes 1 to %d rows", m.rows, kMaxGrid);
    if (m.blocks < 1) return format("Invalid blocks=%d: must be 1 or more", m.blocks);
    return {};
}

std::string cant_open_message(const std::string& source) {
    return "Can't open source file: " + source;
}

std::optional<JobRefusal> prepare_job(MosaData& m, const std::string& source) {
    using Kind = JobRefusal::Kind;
    if (std::string why = check_grid(m); !why.empty()) return JobRefusal{Kind::kGrid, why};

    if (!m.open(source)) {
        m.close();
        return JobRefusal{Kind::kCantOpen, cant_open_message(source)};
    }
    std::optional<JobRefusal> refusal;
    if (m.source_width < 1 || m.source_height < 1 || !(m.source_fps > 0) ||
        !std::isfinite(m.source_fps) || m.source_frame_count < 1) {
        refusal = {Kind::kSource,
                   format("Unusable source file %s: it reports %dx%d pixels, %g fps, %d frames",
                          source.c_str(), m.source_width, m.source_height, m.source_fps,
                          m.source_frame_count)};
    } else if (m.source_frame_count < m.rows * m.cols) {
        refusal = {Kind::kSource, format("Source file %s has %d frames, fewer than the %d cells",
                                         source.c_str(), m.source_frame_count, m.rows * m.cols)};
    } else {
        m.info();
        if (std::string why = m.layout_error(); !why.empty()) refusal = {Kind::kLayout, why};
    }
    if (refusal) m.close();
    return refusal;
}

std::optional<JobRefusal> prepare_job_with_header(MosaData& m, const std::string& source,
                                                  bool header) {
    if (!header) return prepare_job(m, source);
    MediaFacts facts;
    std::string reason;
    const bool known = read_media_facts(source, facts, &reason);
    m.header = known ? header_lines(facts) : std::vector<std::string>{};
    // A source the engine cannot read is refused as without the header.
    std::optional<JobRefusal> refusal = prepare_job(m, source);
    if (!refusal && !known) {
        m.close();
        refusal = {JobRefusal::Kind::kFacts,
                   "Can't read the facts of source file " + source + ": " + reason};
    }
    return refusal;
}
