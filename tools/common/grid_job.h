// The steps every grid tool takes before and at the start of its work, with
// the failures as the one error type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/header_text.h"
#include "engine/mosa_data.h"
#include "engine/options.h"
#include "tools/common/library_run.h"

namespace tools {

// The command line of a grid tool's run, read the way every grid tool reads
// it: the common keys and the tool's own, then the folder-run keys; the notes
// on it; the size-mode rule; and the turn to a folder run.
class GridCommand {
  public:
    // `idle_keys`: keys the tool accepts with no effect. `default_ext`: the
    // extension of a folder run's outputs. `outputs`: the files a single-file
    // run with a given output name writes.
    GridCommand(const char* program, std::vector<std::string> idle_keys, std::string default_ext,
                std::function<std::vector<std::string>(const std::string& out)> outputs);
    GridCommand(const GridCommand&) = delete;
    GridCommand& operator=(const GridCommand&) = delete;

    // Scans `keys` into their fields and gives the notes that every grid tool
    // gives (a file name in the wrong place, unknown keys, keys with no effect
    // here, clamped grid values). False, after the hint, when neither a width
    // nor a height was given (the tool then ends with -1).
    bool read(MosaData& m, std::vector<OptionKey> keys, int argc, const char* const* argv);

    // After read(): a folder run's outputs go beside their sources, named
    // with `ext` (ext= is passed over), in folders of their own that the
    // scan leaves out (see LibraryJob).
    void outputs_beside_sources(
        std::string ext, std::function<bool(const std::string&)> output_folder,
        std::function<std::string(const std::string&)> left_alone,
        std::function<std::vector<std::string>(const std::string&)> made_files);

    const std::string& source() const { return source_; }
    const std::string& output() const { return output_; }

    // When the input names a folder, runs the folder run and returns its exit
    // code; else notes the folder-run keys given, which have no effect.
    std::optional<int> run_folder(const MosaData& m) const;

  private:
    LibraryOptions library_;
    std::vector<OptionKey> keys_;
    LibraryJob job_;
    std::string source_;
    std::string output_;
};

// Refuses, before anything is created or read, a grid the engine cannot lay
// out and a source that is missing or is not a regular file (a FIFO would
// block the run). Throws platform::Error.
void check_grid_job(const MosaData& m, const std::string& source);

// Opens the source and lays out the job, with the header band when asked.
// Throws platform::Error, with the reason on its second line, when the job
// cannot run.
// `program` names the program in notes on the source.
// With the header or font=, the fonts are loaded here, once for the run; a
// font= face that is not installed, and every character of the header that
// no installed font has, get a note.
void open_grid_job(MosaData& m, const char* program, const std::string& source, bool header = false,
                   const HeaderFormat* format = nullptr);

// A header_format= template, read before any file is made (and before a
// folder run starts its files' runs): one that cannot be read throws
// platform::Error ("Invalid header_format=..."). Empty when none was given.
std::optional<HeaderFormat> read_header_format(const std::optional<std::string>& format);

// Notes on the text keys of a single file's run: a font_size= out of range
// (clamped here), keys with no effect, an empty template.
void note_text_keys(const char* program, MosaData& m, bool header,
                    const std::optional<HeaderFormat>& format);

// Whether not one of the cell pictures asked for so far got a picture (the
// source's pictures there do not decode). False when none was asked for.
bool no_cell_pictures(const MosaData& m);

// After the pictures are composed: throws platform::Error like a source that
// cannot be opened when not one cell got a picture, else notes on standard
// error how many of the `unit` ("cells", "cell frames") got none.
void check_cell_pictures(const MosaData& m, const char* program, const std::string& source,
                         const char* unit);

// A grid tool's whole run: the usage text (exit code 0) when fewer than two
// names follow the program's, else `run` with the libraries kept quiet and a
// failure printed once, as its exit code says.
int run_grid_tool(int argc, const char* const* argv, const char* usage, const char* program,
                  const std::function<int()>& run);

}  // namespace tools
