#pragma once

#include <string>

// The whole contact-sheet run on the global engine; returns the exit code.
int run_mosaicshot(int argc, const char* const* argv);

// The name of picture `i` of `count` written for the output name `out`.
std::string picture_name(const std::string& out, int count, int i);
