#pragma once

// The whole grid-video run on the global engine; returns the exit code.
int run_mosaicreel(int argc, const char* const* argv);
