#pragma once

// The whole animated-sheet run on the global engine; returns the exit code.
int run_mosaicloop(int argc, const char* const* argv);
