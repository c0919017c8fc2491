#include "tools/mosaicreel/reel.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/job.h"
#include "engine/mosa_data.h"
#include "engine/options.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "tools/common/grid_job.h"
#include "tools/common/library_logs.h"
#include "tools/common/library_run.h"
#include "tools/common/notes.h"
#include "tools/common/video_output.h"
#include "video/codec.h"
#include "video/media_reasons.h"
#include "video/output_link.h"
#include "video/video_out.h"

namespace {

constexpr char kProgram[] = "mosaicreel";

const char* const kUsage =
    "Usage: mosaicreel.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[active_cell_color=] [outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] "
    "[label_type=] [label_place=] [label_value=] [ending_frames=] [fourcc=] infile outfile\n";

// Raised one by one until the remainder (with the value's sign) is 0, so a
// negative size rises toward zero. Kept inside int: the layout refuses it then.
int32_t raise_to_multiple_of_8(int32_t v) {
    int64_t x = v;
    while (x % 8 != 0) ++x;
    return static_cast<int32_t>(x > INT32_MAX ? x - 8 : x);
}

std::string progress_text(int32_t done, int32_t total, double seconds) {
    char text[160];
    const double rate = seconds > 0 ? done / seconds : 0;
    if (rate > 0)
        std::snprintf(text, sizeof text, "frame %d of %d, %.1f frames/s, %.0f s left", done, total,
                      rate, (total - done) / rate);
    else
        std::snprintf(text, sizeof text, "frame %d of %d", done, total);
    return text;
}

// Frames composed and queued for the encoder; with `faststart` the index is
// moved to the front where the container keeps it at the end. Throws when the
// file cannot be written completely, or not one cell had a picture.
void write_video(MosaData& m, video::VideoOut& out, tools::OutputFile& video, bool faststart,
                 const std::string& source) {
    platform::Progress progress;
    const auto start = std::chrono::steady_clock::now();
    m.set(0);
    for (int32_t f = 0; f < m.frames_per_cell; ++f) {
        m.read();
        out.append(m.canvas);
        progress.update([&] {
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            return progress_text(f + 1, m.frames_per_cell, spent.count());
        });
    }
    progress.clear();
    {
        // The encoders' closing statistics.
        platform::CaughtStderr caught;
        out.release();
    }
    m.close();
    m.canvas.release();

    tools::check_cell_pictures(m, kProgram, source, "cell frames");
    tools::commit_video(video, m.frames_per_cell, faststart);
}

int run(int argc, const char* const* argv, video::VideoOut& out) {
    MosaData& m = Mosa;
    bool fourcc_given = false;
    bool faststart = false;
    auto keys = common_keys(m);
    // Accepted and ignored: nothing in the video depends on it.
    insert_key_after(keys, "shadow_label_color=", {"active_cell_color=", [](const char*) {}});
    keys.push_back({"fourcc=", [&](const char* v) {
                        m.fourcc = v;
                        fourcc_given = true;
                    }});
    keys.push_back({"faststart=", [&](const char* v) { faststart = parse_int(v) != 0; }});
    tools::GridCommand command(kProgram, {"active_cell_color="}, ".mp4",
                               [&m](const std::string& name) {
                                   std::vector<std::string> names = {name};
                                   if (m.info_file) names.push_back(name + ".info");
                                   return names;
                               });
    if (!command.read(m, std::move(keys), argc, argv)) return -1;
    const std::string& source = command.source();
    const std::string& output = command.output();
    const std::string info_name = output + ".info";
    m.width = raise_to_multiple_of_8(m.width);
    m.height = raise_to_multiple_of_8(m.height);
    m.streaming = true;

    std::vector<std::string> codes;
    if (fourcc_given) {
        if (m.fourcc.size() < 4) {
            throw platform::Error("Invalid fourcc=" + m.fourcc +
                                  ": a codec code has four characters");
        }
        codes = {m.fourcc.substr(0, 4)};
    } else {
        codes = video::default_codes(output);
    }
    if (m.fps < 0) {
        throw platform::Error("Invalid fps=" + std::to_string(static_cast<int>(m.fps)) +
                              ": must be 0 (the source's rate) or more");
    }
    if (const auto code = command.run_folder(m)) return *code;
    // Writing over the source would destroy it while the cells still read it.
    tools::refuse_writing_over_source(
        source, m.info_file ? std::vector{output, info_name} : std::vector{output},
        " would overwrite the source file");
    tools::check_grid_job(m, source);

    // Before any decoding: the folder must take the output.
    tools::OutputFile video(output, "Can't open output file!", -2);

    tools::open_grid_job(m, kProgram, source);
    if (m.fps == 0.0) m.fps = m.source_fps;

    tools::open_encoder(video, [&](const video::OpenOutput& file) {
        return out.open(file, codes, m.fps, cv::Size(m.width, m.height));
    });

    write_video(m, out, video, faststart, source);

    if (m.info_file) {
        const std::string failure = "Can't write info file: " + info_name;
        tools::OutputFile info(info_name, failure);
        // Written through the descriptor: the name may lead elsewhere by now.
        const video::OutputLink link(video::OpenOutput{info.fd(), info.temp_path(), info_name});
        if (!m.SaveInfo(link.path())) info.fail("the layout could not be written completely");
        info.commit();
    }
    return 0;
}

}  // namespace

int run_mosaicreel(int argc, const char* const* argv) {
    video::VideoOut out;
    return tools::run_grid_tool(argc, argv, kUsage, kProgram, [&] {
        try {
            return run(argc, argv, out);
        } catch (...) {
            // The encoder and the decoders stop before the failure is told.
            out.release();
            if (Mosa.is_open) Mosa.close();
            throw;
        }
    });
}
