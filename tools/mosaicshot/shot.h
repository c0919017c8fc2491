#pragma once

// The whole contact-sheet run on the global engine; returns the exit code.
int run_mosaicshot(int argc, const char* const* argv);
