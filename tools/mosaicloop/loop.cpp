/*
 * Turns one video into a looping GIF or animated WebP of a mosaic whose cells all move. run()
 * reads the command line into the shared `Mosa` job and makes its checks before any decoding;
 * write_frames() then composes each mosaic picture, saves it next to the output and adds its name
 * to a frame list. make_gif() starts loopforge on that list and waits for its result. The pictures
 * and the list are scratch files, removed only after loopforge has read them. Failures travel as
 * platform::Error, which run() leaves to its caller.
 */
#include "tools/mosaicloop/loop.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/header_band.h"
#include "engine/job.h"
#include "engine/mosa_data.h"
#include "engine/options.h"
#include "platform/child.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "tools/common/grid_job.h"
#include "tools/common/library_logs.h"
#include "tools/common/library_run.h"
#include "tools/common/notes.h"
#include "tools/common/picture_encode.h"
#include "tools/mosaicloop/frame_list.h"

namespace {

constexpr char kProgram[] = "mosaicloop";

const char* const kUsage =
    "Usage: mosaicloop.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [frames=] [delay=] infile outfile\n";

// Argument 0 up to and including its last "/"; empty when started through PATH.
std::string own_directory(const char* argv0) {
    // Keeping the slash lets the result be put straight before a file name: "bin/mosaicloop" gives
    // "bin/", while a bare "mosaicloop" gives "", so that the helper's name stays bare too.
    const std::string self = argv0;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

// A name shown on one line, its line breaks spelled out.
std::string one_line(const std::string& name) {
    // For messages only: a backslash already in the name is not doubled, so the text can't be
    // turned back into the name.
    std::string shown;
    for (char c : name) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    return shown;
}

// Whether the output is an animated WebP (loopforge decides by the same rule).
bool is_webp(const std::string& out) {
    // Without this check the subtraction below would wrap around for a short name and substr would
    // throw. A name of exactly five characters, ".webp", still counts.
    if (out.size() < 5) return false;
    std::string ext = out.substr(out.size() - 5);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of a UTF-8 name can be where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".webp";
}

// The WebP keys handed to loopforge, as given.
struct WebpKeys {
    // Stays empty for a GIF or when neither key was given; make_gif() puts the words before the
    // file names.
    std::vector<std::string> words;  // "quality=N", "lossless=1"
};

// Composes the frames into picture files (of type `ext`) listed in
// `list_name`; throws when a file cannot be written.
void write_frames(MosaData& m, const std::string& out, int frames, const std::string& list_name,
                  const std::string& ext, platform::ScratchFiles& scratch) {
    FrameList list;
    // run() has already created this name through `scratch`, which is how it gets removed at the
    // end; here it is created once more for writing.
    if (const auto created = list.create(list_name); !created.ok())
        throw platform::Error("Can't create frame list file: " + list_name, 1,
                              created.problem().reason);
    const std::string list_failure = "Can't write frame list file: " + list_name;
    platform::Progress progress;
    const int64_t cells = int64_t{m.rows} * m.cols;
    for (int i = 0; i < frames; ++i) {
        progress.update(
            [&] { return "picture " + std::to_string(i + 1) + " of " + std::to_string(frames); });
        // Spreads the pictures evenly over one cell's share of the video. With 36000 frames, 12
        // cells and frames=10, a share is 3000 frames and the offsets are 0, 300, 600 up to 2700;
        // the offset 3000 is never reached, as i stays below `frames`. The product is taken in 64
        // bits because 300000 * 9999 would already overflow 32.
        const int64_t offset = (int64_t{m.frame_count} * i) / (cells * frames);
        m.set(static_cast<int32_t>(offset));
        m.read();
        const std::string name = out + "_" + std::to_string(i) + ext;
        const std::string failure = "Can't write frame file: " + name;
        std::vector<uchar> picture;
        try {
            // The encoder can fail in two ways, by returning false or by throwing; both end in the
            // same message, and the exception adds its reason.
            if (!tools::encode_picture(ext, m.canvas, picture)) throw platform::Error(failure);
        } catch (const cv::Exception& e) {
            throw platform::Error(failure, 1, e.err);
        }
        platform::Result<void> written = scratch.create(name);
        // Written only if the creation succeeded, so `written` holds the reason of the first step
        // that failed.
        if (written.ok()) written = scratch.write(name, picture.data(), picture.size());
        if (!written.ok()) throw platform::Error(failure, 1, written.problem().reason);
        if (!list.add(name)) throw platform::Error(list_failure);
    }
    // Must come before loopforge starts: closing flushes the buffered lines, and a failed write
    // may show up only here.
    if (!list.close()) throw platform::Error(list_failure);
}

// Runs loopforge on the list; throws when it could not be started or did not
// succeed.
void make_gif(const std::string& program, const std::string& dir, const std::string& list_name,
              const std::string& out, int delay, const WebpKeys& webp) {
    std::string keys;
    for (const auto& word : webp.words) keys += word + " ";
    // The quotes are for the reader of the output only; the arguments built below carry the names
    // without them. A typical line is "bin/loopforge" quality=80 "out.webp.dat" "out.webp" 500.
    std::printf("\"%s\" %s\"%s\" \"%s\" %d\n", program.c_str(), keys.c_str(), list_name.c_str(),
                out.c_str(), delay);
    std::printf("%s\n", dir.c_str());
    // The child writes to the same streams; ours must be out first.
    std::fflush(stdout);

    std::vector<std::string> args{program};
    args.insert(args.end(), webp.words.begin(), webp.words.end());
    args.insert(args.end(), {list_name, out, std::to_string(delay)});
    const platform::ChildOutcome child = platform::run_child(args);
    // `value` changes its meaning with the kind: an errno, a signal number or an exit code. Only
    // an exit with code 0 returns normally.
    switch (child.kind) {
        case platform::ChildOutcome::Kind::kNotStarted:
            throw platform::Error("Can't start " + program + ": " + std::strerror(child.value));
        case platform::ChildOutcome::Kind::kSignalled:
            throw platform::Error(program + " was ended by signal " + std::to_string(child.value) +
                                  " (" + strsignal(child.value) + ") while making " + out);
        case platform::ChildOutcome::Kind::kExited:
            if (child.value == 0) return;
            throw platform::Error(program + " ended with exit code " + std::to_string(child.value) +
                                  " while making " + out);
    }
}

// The keys for loopforge; a note when they have nothing to act on.
WebpKeys webp_keys(const std::string& out, std::optional<int> quality,
                   std::optional<bool> lossless) {
    WebpKeys keys;
    if (!is_webp(out)) {
        if (quality) tools::note(kProgram, "quality= has no effect on a GIF");
        if (lossless) tools::note(kProgram, "lossless= has no effect on a GIF");
        return keys;
    }
    // An unset key is not passed on at all, which differs from a given 0: lossless=0 still reaches
    // loopforge as a word. quality=120 is noted and sent as quality=100.
    if (quality) {
        const int q = std::clamp(*quality, 0, 100);
        if (q != *quality)
            tools::note(kProgram, "quality " + std::to_string(*quality) + " changed to " +
                                      std::to_string(q) + " (0 to 100)");
        keys.words.push_back("quality=" + std::to_string(q));
    }
    if (lossless) keys.words.push_back(std::string("lossless=") + (*lossless ? "1" : "0"));
    return keys;
}

// Returns -1 when the command line gives no job to run, the folder run's own code when there was
// one, and 0 on success.
int run(int argc, const char* const* argv) {
    MosaData& m = Mosa;
    int frames = 10;
    int delay = 500;
    bool header = false;
    auto keys = common_keys(m);
    // These lambdas hold references to the locals above and fill them during command.read(), so
    // the values count only after that call.
    keys.push_back({"frames=", [&](const char* v) { frames = parse_int(v); }});
    keys.push_back({"delay=", [&](const char* v) { delay = parse_int(v); }});
    keys.push_back({"header=", [&](const char* v) { header = parse_int(v) != 0; }});
    keys.push_back({"best_frame=", [&](const char* v) { m.best_frame = parse_int(v); }});
    keys.push_back({"fast=", [&](const char* v) { m.fast = parse_int(v) != 0; }});
    // Animated WebP outputs.
    std::optional<int> quality;
    std::optional<bool> lossless;
    keys.push_back({"quality=", [&](const char* v) { quality = parse_int(v); }});
    keys.push_back({"lossless=", [&](const char* v) { lossless = parse_int(v) != 0; }});
    std::optional<std::string> header_format;
    for (auto& k : text_keys(m, header_format)) keys.push_back(std::move(k));
    tools::GridCommand command(kProgram, {"fps=", "info_file="}, ".gif",
                               [](const std::string& name) { return std::vector{name}; });
    if (!command.read(m, std::move(keys), argc, argv)) return -1;
    const std::optional<HeaderFormat> format = tools::read_header_format(header_format);
    const std::string& source = command.source();
    const std::string& out = command.output();

    // Checking the output name is enough for the whole list, since each frame name is this name
    // plus "_", a number and an extension.
    if (!can_list(out)) {
        throw platform::Error("Output name " + one_line(out) +
                              " holds a line break, which a frame list line can't carry");
    }
    if (frames < 1)
        throw platform::Error("Invalid frames=" + std::to_string(frames) + ": must be 1 or more");
    if (const auto code = command.run_folder(m)) return *code;
    tools::note_text_keys(kProgram, m, header, format);
    const WebpKeys webp = webp_keys(out, quality, lossless);
    tools::check_grid_job(m, source);

    // Before any decoding: the GIF's place must take a file, loopforge must
    // be there and the folder must take the frame list.
    if (const auto why = platform::not_a_file(out))
        throw platform::Error("Can't write output file: " + out, 1, *why);
    const std::string dir = own_directory(argv[0]);
    const std::string program = dir + "loopforge";
    if (const auto runnable = platform::check_runnable(program); !runnable.ok()) {
        throw platform::Error("Can't start " + program + ": " + runnable.problem().reason, 1,
                              "loopforge must lie in the same folder as mosaicloop");
    }
    platform::ScratchFiles scratch;
    const std::string list_name = out + ".dat";
    if (const auto created = scratch.create(list_name); !created.ok()) {
        throw platform::Error("Can't create frame list file: " + list_name, 1,
                              created.problem().reason);
    }

    m.pictures = frames;
    // `format` is passed as a pointer into this function's own optional, or null when no header
    // format was given.
    tools::open_grid_job(m, kProgram, source, header, format ? &*format : nullptr);
    // A WebP keeps far more of the picture than a GIF, and a lossless one
    // all of it: its frames are handed over as PNG (see bench/webp.md).
    write_frames(m, out, frames, list_name, is_webp(out) ? ".png" : ".jpg", scratch);
    tools::check_cell_pictures(m, kProgram, source, "cell pictures");
    // The video and the canvas are done with once the pictures are on disk, so they are let go
    // before the wait for loopforge.
    m.close();
    m.canvas.release();
    make_gif(program, dir, list_name, out, delay, webp);

    // Scratch files that stayed fail the run, one line for each.
    std::string stayed;
    // remove_all() gives back the names it could not delete. By now the output has been made, yet
    // the run still fails, so that leftovers don't go unnoticed.
    for (const auto& name : scratch.remove_all())
        stayed +=
            (stayed.empty() ? "" : "\n") + std::string("Can't delete temporary file: ") + name;
    if (!stayed.empty()) throw platform::Error(stayed);
    return 0;
}

}  // namespace

// The work is handed over as a callback, so whatever run() throws passes through run_grid_tool,
// which also gets the usage text and the program name.
int run_mosaicloop(int argc, const char* const* argv) {
    return tools::run_grid_tool(argc, argv, kUsage, kProgram, [&] { return run(argc, argv); });
}
