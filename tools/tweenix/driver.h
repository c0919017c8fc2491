// The tweenix program: command line, source and output, and the loop that
// writes every source frame with its in-between frames.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
};

// One option key ("ratio=") and how its value lands in the options.
struct OptionKey {
    const char* key;
    void (*apply)(Options& options, const char* value);
};

// Every key the program knows, in the order words are tested against them.
const std::vector<OptionKey>& OptionKeys();

// Option words: everything between the program name and the two file names.
// Unknown words are ignored and a later word wins.
Options ParseOptions(const std::vector<std::string>& words);

// A one-line complaint about an option value the run cannot use.
std::optional<std::string> CheckOptions(const Options& options);

struct SourceInfo {
    int width;
    int height;
    double fps;
    int frame_count;
};

// A one-line complaint about source properties the run cannot use.
std::optional<std::string> CheckSource(const std::string& name, const SourceInfo& source);

struct FrameRange {
    int begin;
    int end;  // included
};

FrameRange ComputeFrameRange(double begin_time, double end_time, double fps, int frame_count);

// The whole program; returns its exit code.
int RunTweenix(int argc, char** argv);

}  // namespace tweenix
