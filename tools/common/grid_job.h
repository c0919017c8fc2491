// The steps every grid tool takes before and at the start of its work, with
// the failures as the one error type.
#pragma once

#include <string>

#include "mosa_data.h"

namespace tools {

// Refuses, before anything is created or read, a grid the engine cannot lay
// out and a source that is missing or is not a regular file (a FIFO would
// block the run). Throws platform::Error.
void check_grid_job(const MosaData& m, const std::string& source);

// Opens the source and lays out the job, with the header band when asked.
// Throws platform::Error, with the reason on its second line, when the job
// cannot run.
void open_grid_job(MosaData& m, const std::string& source, bool header = false);

}  // namespace tools
