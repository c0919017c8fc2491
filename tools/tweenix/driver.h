// The tweenix program: command line, source and output, and the loop that
// writes every source frame with its in-between frames.
#pragma once

#include <string>
#include <vector>

#include "engine/options.h"

namespace tweenix {

struct Options {
    int width = 0;   // 0: the source width
    int height = 0;  // 0: the source height
    double begin_time = 0;
    double end_time = 0;  // 0: up to the last frame
    std::string fourcc = "DIVX";
    double fps = 0;  // 0: the source rate
    int ratio = 2;
    double scene_cut = 0;    // 0: off; else the difference above which a pair is a cut
    bool faststart = false;  // an MP4's or MOV's index moved to the front
    bool flow = false;       // in-between frames from dense motion, not one global shift
};

// Every key the program knows, in the order words are tested against them,
// writing into `options`.
std::vector<OptionKey> option_keys(Options& options);

// Option words: everything between the program name and the two file names.
// Unknown words are ignored and a later word wins.
Options parse_options(const std::vector<std::string>& words);

// Refuses an option value the run cannot use: throws platform::Error.
void check_options(const Options& options);

struct SourceInfo {
    int width;
    int height;
    double fps;
    int frame_count;
};

// Refuses source properties the run cannot use: throws platform::Error.
void check_source(const std::string& name, const SourceInfo& source);

struct FrameRange {
    int begin;
    int end;  // included
};

FrameRange compute_frame_range(double begin_time, double end_time, double fps, int frame_count);

// The whole program; returns its exit code.
int run_tweenix(int argc, const char* const* argv);

}  // namespace tweenix
