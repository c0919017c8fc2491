// The checks and set-up that every grid tool runs before it creates any output.
#pragma once

#include <string>

#include "mosa_data.h"

// Refuses grids outside 1..20 and blocks below 1. Empty when fine.
std::string check_grid(const MosaData& m);

// The refusal of a source that cannot be opened (callers add why).
std::string cant_open_message(const std::string& source);

// Checks the grid, opens the source, refuses unusable sources, lays out the
// canvas and refuses layouts that do not fit. Returns the one-line reason
// (without a line end) or the empty text when the job can run. On refusal the
// engine is closed again.
std::string prepare_job(MosaData& m, const std::string& source);

// prepare_job, with the source's facts in a header band above the
// grid when `header` is set. Returns the one-line reason when the job cannot
// run, else the empty text.
std::string prepare_job_with_header(MosaData& m, const std::string& source, bool header);
