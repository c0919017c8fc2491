// The checks and set-up that every grid tool runs before it creates any output.
#pragma once

#include <optional>
#include <string>

#include "engine/header_text.h"
#include "engine/mosa_data.h"

// The refusal of a source that cannot be opened (callers add why).
std::string cant_open_message(const std::string& source);

// Why a job cannot run: what was refused, and the one line that says so
// (without a line end).
struct JobRefusal {
    enum class Kind {
        kGrid,      // cols=, rows= or blocks= out of range
        kCantOpen,  // the source cannot be opened as video
        kSource,    // it opens, but its figures or its length cannot make the grid
        kLayout,    // the picture cannot be laid out at the size asked for
        kFacts,     // the header's facts cannot be read
        kNoMemory,  // there was not memory enough to open it (reason: the decoder's words)
    };
    Kind kind;
    std::string message;
    // kCantOpen: why, in the user's terms, where the decoder said (else empty).
    std::string reason;
};

// Refuses grids outside 1..20 and blocks below 1.
std::optional<JobRefusal> check_grid(const MosaData& m);

// Checks the grid, opens the source, refuses unusable sources, lays out the
// canvas and refuses layouts that do not fit. Nothing when the job can run; on
// refusal the engine is closed again.
std::optional<JobRefusal> prepare_job(MosaData& m, const std::string& source);

// prepare_job, with the source's facts in a header band above the grid when
// `header` is set.
// `format`, when given, makes the header's lines (header_format=).
std::optional<JobRefusal> prepare_job_with_header(MosaData& m, const std::string& source,
                                                  bool header,
                                                  const HeaderFormat* format = nullptr);
