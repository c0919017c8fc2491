/*
 * Decides whether a grid job can run, and hands back either nothing, with the engine open and laid
 * out, or a refusal, with the engine closed. prepare_job goes from cheap to costly checks: the
 * grid numbers, opening the source, the figures it reports, then the layout.
 * prepare_job_with_header reads the facts and stores the header lines in the engine before it runs
 * those same steps.
 */
#include "engine/job.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/header_text.h"

namespace {

// Text beyond 1023 characters is cut off. The arguments go through C varargs, so a std::string has
// to be passed as c_str().
std::string format(const char* fmt, auto... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

std::optional<JobRefusal> check_grid(const MosaData& m) {
    auto refuse = [](std::string message) {
        return JobRefusal{JobRefusal::Kind::kGrid, message, {}};
    };
    // Both ends of the range are allowed. prepare_job multiplies rows by cols after this check and
    // counts on these bounds to keep the product small.
    if (m.cols < 1 || m.cols > kMaxGrid)
        return refuse(format("Invalid cols=%d: the grid takes 1 to %d columns", m.cols, kMaxGrid));
    if (m.rows < 1 || m.rows > kMaxGrid)
        return refuse(format("Invalid rows=%d: the grid takes 1 to %d rows", m.rows, kMaxGrid));
    if (m.blocks < 1) return refuse(format("Invalid blocks=%d: must be 1 or more", m.blocks));
    return std::nullopt;
}

std::string cant_open_message(const std::string& source) {
    return "Can't open source file: " + source;
}

std::optional<JobRefusal> prepare_job(MosaData& m, const std::string& source) {
    using Kind = JobRefusal::Kind;
    if (std::optional<JobRefusal> grid = check_grid(m)) return grid;

    if (const platform::Result<void> opened = m.open(source); !opened) {
        // A failed open is also followed by close(), so the engine is left closed on this path
        // too.
        m.close();
        const bool memory = opened.problem().kind == platform::Problem::Kind::kNoMemory;
        return JobRefusal{memory ? Kind::kNoMemory : Kind::kCantOpen, cant_open_message(source),
                          opened.problem().reason};
    }
    std::optional<JobRefusal> refusal;
    // The negated test refuses a NaN frame rate as well as zero and negative ones; infinity passes
    // it and is caught by isfinite.
    if (m.source_width < 1 || m.source_height < 1 || !(m.source_fps > 0) ||
        !std::isfinite(m.source_fps) || m.source_frame_count < 1) {
        refusal = {Kind::kSource,
                   format("Unusable source file %s: it reports %dx%d pixels, %g fps, %d frames",
                          source.c_str(), m.source_width, m.source_height, m.source_fps,
                          m.source_frame_count),
                   {}};
    } else if (m.cells_need_frames && m.source_frame_count < m.rows * m.cols) {
        refusal = {Kind::kSource,
                   format("Source file %s has %d frames, fewer than the %d cells", source.c_str(),
                          m.source_frame_count, m.rows * m.cols),
                   {}};
    } else {
        // Reached only with usable figures and, where cells_need_frames is set, at least one frame
        // per cell. info() comes before check_layout().
        m.info();
        if (const platform::Result<void> laid = m.check_layout(); !laid)
            refusal = {Kind::kLayout, laid.problem().reason, {}};
    }
    // One close for the refusals found after a successful open.
    if (refusal) m.close();
    return refusal;
}

std::optional<JobRefusal> prepare_job_with_header(MosaData& m, const std::string& source,
                                                  bool header, const HeaderFormat* format) {
    if (!header) return prepare_job(m, source);
    const platform::Result<MediaFacts> facts = read_media_facts(source);
    const bool known = facts.ok();
    // Set before prepare_job, which is where the layout gets checked. Facts that could not be read
    // leave the header empty, so prepare_job can still run and give its own refusal first.
    m.header = !known   ? std::vector<std::string>{}
               : format ? header_lines(*format, facts.value())
                        : header_lines(facts.value());
    // A source the engine cannot read is refused as without the header.
    std::optional<JobRefusal> refusal = prepare_job(m, source);
    // prepare_job accepted the source and left the engine open, so it has to be closed here before
    // the job is refused for its facts.
    if (!refusal && !known) {
        m.close();
        refusal = {JobRefusal::Kind::kFacts,
                   "Can't read the facts of source file " + source + ": " + facts.problem().reason,
                   {}};
    }
    return refusal;
}
