/*
 * Carries a grid tool from its command line to a job that is ready to draw. run_grid_tool() checks
 * that two names were given and wraps the tool's own work; inside it, GridCommand::read() fills
 * the keys' fields and the folder job, and run_folder() either finishes a folder run or hands back
 * nothing so that the tool goes on with one file. For one file, check_grid_job() comes before
 * open_grid_job(), and check_cell_pictures() after the pictures are composed, since it reads the
 * cell counts in MosaData. Failures travel as exceptions, and remarks that do not stop the run go
 * through note().
 */
#include "tools/common/grid_job.h"

#include <cstdio>
#include <set>

#include "engine/header_band.h"
#include "engine/job.h"
#include "engine/typeset.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "tools/common/library_logs.h"
#include "tools/common/notes.h"
#include "tools/common/top_failure.h"
#include "video/media_reasons.h"

namespace tools {

GridCommand::GridCommand(const char* program, std::vector<std::string> idle_keys,
                         std::string default_ext,
                         std::function<std::vector<std::string>(const std::string& out)> outputs) {
    job_.program = program;
    job_.argc = 0;
    job_.argv = nullptr;
    // The job points at this object's own keys_, which is still empty here and is filled by
    // read(). A copied or moved GridCommand would leave the pointer on the old object, hence the
    // deleted copy operations in the class.
    job_.keys = &keys_;
    job_.idle_keys = std::move(idle_keys);
    job_.default_ext = std::move(default_ext);
    job_.outputs = std::move(outputs);
}

void GridCommand::outputs_beside_sources(
    std::string ext, std::function<bool(const std::string&)> output_folder,
    std::function<std::string(const std::string&)> left_alone,
    std::function<std::vector<std::string>(const std::string&)> made_files) {
    job_.default_ext = std::move(ext);
    // read() copies library_ over job_.options, so a call made before read() would have this
    // clearing undone by a given ext=.
    job_.options.ext.clear();
    job_.beside_sources = true;
    job_.output_folder = std::move(output_folder);
    job_.left_alone = std::move(left_alone);
    job_.made_files = std::move(made_files);
}

bool GridCommand::read(MosaData& m, std::vector<OptionKey> keys, int argc,
                       const char* const* argv) {
    // The folder-run keys are appended after the tool's own and tied to library_, so one scan
    // handles both sets.
    keys_ = std::move(keys);
    for (auto& k : library_keys(library_)) keys_.push_back(std::move(k));
    scan_options(keys_, argc, argv);
    job_.argc = argc;
    job_.argv = argv;
    // Copied only after the scan; taken earlier, the job would hold the options as they were
    // before the command line was applied.
    job_.options = library_;
    // Needs argc of at least 3, which run_grid_tool() ensures. With argc 5, argv[3] is the source,
    // argv[4] the output, and words below holds argv[1] and argv[2].
    source_ = argv[argc - 2];
    output_ = argv[argc - 1];

    const char* program = job_.program;
    std::vector<std::string> key_names, words(argv + 1, argv + argc - 2);
    for (const auto& k : keys_) key_names.push_back(k.key);
    note_misplaced_names(program, key_names, argv[argc - 2], argv[argc - 1]);
    note_unknown_keys(program, key_names, words);
    note_idle_keys(program, job_.idle_keys, words);
    note_grid_values(program, words);
    if (apply_size_mode(m)) return true;
    hint_no_size(program);
    return false;
}

std::optional<int> GridCommand::run_folder(const MosaData& m) const {
    if (is_library_input(source_)) return run_library(m, job_);
    // Reached only for a single file, where folder-run keys do nothing; the empty result tells the
    // caller to carry on.
    note_library_keys(job_.program, job_.argc, job_.argv);
    return std::nullopt;
}

namespace {

// Why `source` cannot be read, for the reason line (empty when nothing is
// found wrong with it).
std::string source_reason(const std::string& source) {
    const platform::Result<void> usable = video::check_source(source);
    return usable ? std::string() : usable.problem().reason;
}

}  // namespace

void check_grid_job(const MosaData& m, const std::string& source) {
    // The grid is judged first, without touching the disk; then existence, then the kind of file,
    // so a missing source gets its own reason.
    if (const auto grid = check_grid(m)) throw platform::Error(grid->message);
    if (!platform::path_exists(source))
        throw platform::Error(cant_open_message(source), 1, source + ": " + source_reason(source));
    if (const auto kind = platform::special_file_kind(source))
        throw platform::Error(cant_open_message(source), 1,
                              source + " is " + *kind + ", not a regular file");
}

namespace {

std::string code_point(char32_t c) {
    char text[16];
    // At least four hex digits, more when needed: 0x41 gives U+0041 and 0x1F600 gives U+1F600.
    // Eight digits, the most a 32-bit value has, still fit in the 16 bytes.
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Loads the fonts for the run (before any decoding, so that their cost is
// paid once) and says what they cannot do.
void load_fonts(const MosaData& m, const char* program) {
    const auto t = text::typesetter(m.font);
    if (!t)
        throw platform::Error("Can't load the fonts for font=" +
                                  (m.font.empty() ? std::string(text::kDefaultFace) : m.font),
                              1, t.problem().reason);
    if (!t.value()->face_found())
        note(program, "no installed font matches font=" + text::drawable_utf8(m.font) + ": using " +
                          t.value()->face());
}

void note_missing_glyphs(const MosaData& m, const char* program) {
    const text::Typesetter& t = *text::typesetter(m.font).value();
    std::set<char32_t> said;
    // A character found in several header lines gets one note, because insert() reports true only
    // the first time.
    for (const std::string& line : m.header)
        for (const char32_t c : t.missing_glyphs(line, header_font_size(m)))
            if (said.insert(c).second)
                note(program, "no installed font has a glyph for " + code_point(c));
}

}  // namespace

std::optional<HeaderFormat> read_header_format(const std::optional<std::string>& format) {
    if (!format) return std::nullopt;
    platform::Result<HeaderFormat> read = parse_header_format(*format);
    if (!read)
        throw platform::Error("Invalid header_format=" + text::drawable_utf8(*format) + ": " +
                              read.problem().reason);
    return std::move(read.value());
}

void note_text_keys(const char* program, MosaData& m, bool header,
                    const std::optional<HeaderFormat>& format) {
    if (format && !header) note(program, "header_format= has no effect without header=1");
    if (format && header && format->lines.empty())
        note(program, "header_format= is empty: no header band");
    // Zero means that no size was asked for, so there is nothing to clamp or remark on.
    if (m.font_size == 0) return;
    const int size = header_font_size(m);
    if (size != m.font_size)
        note(program, "font_size=" + std::to_string(m.font_size) + " counts as font_size=" +
                          std::to_string(size) + " (" + std::to_string(kMinFontSize) + " to " +
                          std::to_string(kMaxFontSize) + " pixels)");
    // Stored after the note, which still needs the size as the user gave it.
    m.font_size = size;
    if (!header) note(program, "font_size= has no effect without header=1");
}

void open_grid_job(MosaData& m, const char* program, const std::string& source, bool header,
                   const HeaderFormat* format) {
    // Before the job is prepared, so a font that cannot be loaded ends the run before the source
    // is opened. font= without a header still loads them, to report a face that is not installed.
    if (header || !m.font.empty()) load_fonts(m, program);
    const std::optional<JobRefusal> refusal = prepare_job_with_header(m, source, header, format);
    if (!refusal) {
        note_source_colours(program, source, m.source_facts());
        if (!m.header.empty()) note_missing_glyphs(m, program);
        return;
    }
    // Not the source's fault: the run's memory line.
    if (refusal->kind == JobRefusal::Kind::kNoMemory)
        throw OutOfMemory(source + ": " + refusal->reason);
    // Why the engine could not open the source, in its own words where it has them.
    std::string reason;
    // Other kinds of refusal leave the reason empty and carry just their message.
    if (refusal->kind == JobRefusal::Kind::kCantOpen)
        reason =
            source + ": " + (refusal->reason.empty() ? source_reason(source) : refusal->reason);
    throw platform::Error(refusal->message, 1, reason);
}

bool no_cell_pictures(const MosaData& m) {
    // Without the first test, a run that has asked for no cell yet would count as a failure, as 0
    // equals 0.
    return m.cells_asked > 0 && m.cells_blank == m.cells_asked;
}

void check_cell_pictures(const MosaData& m, const char* program, const std::string& source,
                         const char* unit) {
    if (no_cell_pictures(m))
        throw platform::Error(cant_open_message(source), 1,
                              source + ": no picture could be decoded for any cell");
    // With 4 cells asked for, 4 blank have thrown above, 1 blank gives "1 of 4", and 0 blank stays
    // silent.
    if (m.cells_blank > 0)
        note(program, std::to_string(m.cells_blank) + " of " + std::to_string(m.cells_asked) + " " +
                          unit + " had no picture and show black");
}

int run_grid_tool(int argc, const char* const* argv, const char* usage, const char* program,
                  const std::function<int()>& run) {
    if (argc < 3) {
        std::fputs(usage, stdout);
        return 0;
    }
    const std::string out = argv[argc - 1];
    // Both messages are put together before the work starts, so the one for running out of memory
    // does not have to be built when memory is short.
    const TopFailure how{"Not enough memory to make " + out, "Can't make " + out};
    return run_top(program, how, [&] {
        quiet_libraries();
        return run();
    });
}

}  // namespace tools
