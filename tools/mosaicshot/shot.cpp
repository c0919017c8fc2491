#include "tools/mosaicshot/shot.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/header_band.h"
#include "engine/job.h"
#include "engine/mosa_data.h"
#include "engine/options.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "tools/common/grid_job.h"
#include "tools/common/library_logs.h"
#include "tools/common/library_run.h"
#include "tools/common/notes.h"
#include "tools/mosaicshot/track_file.h"

namespace {

constexpr char kProgram[] = "mosaicshot";

const char* const kUsage =
    "Usage: mosaicshot.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [images=] infile outfile\n";

platform::Error picture_error(const std::string& name, const std::string& reason) {
    return platform::Error("Can't write picture file: " + name, 1, reason);
}

// Encodes in memory and writes it to the temporary file, so that a full disk
// is noticed and a picture that fails leaves nothing behind.
void write_picture(platform::AtomicFile& file, const cv::Mat& canvas) {
    const std::string name = file.path();
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? ""
                                : name.substr(dot);
    std::vector<uchar> bytes;
    try {
        if (ext.empty() || !cv::imencode(ext, canvas, bytes))
            throw picture_error(name, "no picture format has the extension \"" + ext + "\"");
    } catch (const cv::Exception&) {
        throw picture_error(name, "no picture format has the extension \"" + ext + "\"");
    }
    file.write(bytes.data(), bytes.size());
}

// The first picture's file, created before any decoding so that a folder
// that cannot take the output is found at once. Where a folder stands in
// the place of that one picture of several, the others are still written:
// then null, with the failure kept for when its turn comes.
std::unique_ptr<platform::AtomicFile> first_picture(const std::string& name, int images,
                                                    std::optional<platform::Error>& failure) {
    try {
        return std::make_unique<platform::AtomicFile>(name, "Can't write picture file: " + name);
    } catch (const platform::Error& e) {
        std::error_code ec;
        if (images < 2 || !std::filesystem::is_directory(name, ec)) throw;
        failure = e;
        return nullptr;
    }
}

// A sheet shows each cell's stretch at `images` points; more than the
// frames in a stretch would only repeat pictures.
int clamp_images(int images, const MosaData& m) {
    const int most = std::max(m.frames_per_cell, 1);
    if (images <= most) return images;
    tools::note(kProgram, "images=" + std::to_string(images) +
                              " counts as images=" + std::to_string(most) +
                              ": a cell's stretch has " + std::to_string(m.frames_per_cell) +
                              (m.frames_per_cell == 1 ? " frame" : " frames"));
    return most;
}

int run(int argc, const char* const* argv) {
    MosaData& m = Mosa;
    int images = 1;
    bool header = false, vtt = false;
    auto keys = common_keys(m);
    keys.push_back({"images=", [&](const char* v) { images = parse_int(v); }});
    keys.push_back({"header=", [&](const char* v) { header = parse_int(v) != 0; }});
    keys.push_back({"vtt=", [&](const char* v) { vtt = parse_int(v) != 0; }});
    keys.push_back({"best_frame=", [&](const char* v) { m.best_frame = parse_int(v); }});
    keys.push_back({"fast=", [&](const char* v) { m.fast = parse_int(v) != 0; }});
    tools::LibraryOptions library;
    for (auto& k : tools::library_keys(library)) keys.push_back(std::move(k));
    scan_options(keys, argc, argv);

    if (!tools::note_options_and_size(m, kProgram, keys, {"fps=", "info_file="}, argc, argv))
        return -1;
    const std::string source = argv[argc - 2];
    const std::string out = argv[argc - 1];

    if (tools::is_library_input(source)) {
        auto outputs = [&](const std::string& name) {
            std::vector<std::string> names;
            for (int i = 0; i < images; ++i) names.push_back(picture_name(name, images, i));
            if (vtt && images > 0) names.push_back(name + ".vtt");
            return names;
        };
        return tools::run_library(
            m, {kProgram, argc, argv, &keys, {"fps=", "info_file="}, library, ".jpg", outputs});
    }
    tools::note_library_keys(kProgram, argc, argv);

    if (images > 1 && out.size() < 4) {
        throw platform::Error("Output name " + out + " is too short to number " +
                              std::to_string(images) +
                              " pictures (it needs at least 4 characters)");
    }
    tools::check_grid_job(m, source);

    // Pictures are named for the count asked, which the stretches may lower.
    const int named = images;
    std::unique_ptr<platform::AtomicFile> first;
    std::optional<platform::Error> first_failure;
    if (images > 0) first = first_picture(picture_name(out, named, 0), images, first_failure);

    m.keep_decoders = images > 1;
    tools::open_grid_job(m, kProgram, source, header);
    images = clamp_images(images, m);
    m.pictures = images;

    platform::Progress progress;
    std::atomic<int> placed{0};
    std::atomic<int> picture{0};
    const int cells = m.rows * m.cols;
    m.on_cell_placed = [&](int) {
        const int done = ++placed;
        progress.update([&] {
            return "picture " + std::to_string(picture + 1) + " of " + std::to_string(images) +
                   ": " + std::to_string(done) + " of " + std::to_string(cells) + " cells read";
        });
    };

    int status = 0;
    // A failed picture is told and the others are still written.
    auto report = [&](const platform::Error& e) {
        progress.clear();
        platform::report(e, kProgram);
        status = 1;
    };
    // Pictures are held back while not one cell has shown a picture: a source
    // whose pictures do not decode leaves no output.
    std::vector<std::unique_ptr<platform::AtomicFile>> held;
    auto commit_held = [&] {
        for (auto& file : held) {
            try {
                file->commit();
            } catch (const platform::Error& e) {
                report(e);
            }
        }
        held.clear();
    };
    std::vector<std::string> names;
    std::vector<int32_t> offsets;
    std::vector<std::vector<int32_t>> shown;  // keyframes only: the frames the cells show
    if (images > 0) {
        const int64_t cell_count = int64_t{m.rows} * m.cols;
        const int64_t offset = m.frame_count / (cell_count * images * 2);
        for (int i = 0; i < images; ++i) {
            picture = i;
            placed = 0;
            const int64_t l = (int64_t{m.frame_count} * i) / (cell_count * images) + offset;
            m.set(static_cast<int32_t>(l));
            m.read();
            const std::string name = picture_name(out, named, i);
            names.push_back(name);
            offsets.push_back(static_cast<int32_t>(l));
            if (m.fast) {
                shown.emplace_back();
                for (int k = 0; k < cells; ++k) shown.back().push_back(m.shown_frame(k));
            }
            try {
                std::unique_ptr<platform::AtomicFile> file = std::move(first);
                if (i == 0 && first_failure) throw *first_failure;
                if (!file)
                    file = std::make_unique<platform::AtomicFile>(
                        name, "Can't write picture file: " + name);
                write_picture(*file, m.canvas);
                held.push_back(std::move(file));
            } catch (const platform::Error& e) {
                report(e);
            }
            if (!tools::no_cell_pictures(m)) commit_held();
        }
    }
    m.on_cell_placed = nullptr;
    progress.clear();
    tools::check_cell_pictures(m, kProgram, source, images == 1 ? "cells" : "cell pictures");
    commit_held();
    // The track points into the pictures, so it is written only beside all of them.
    if (vtt && images > 0) {
        const std::string track = out + ".vtt";
        try {
            if (status != 0)
                throw platform::Error("Can't write WebVTT file: " + track, 1,
                                      "not every picture it points into was written");
            write_thumbnail_track(m, track, names, offsets, m.fast ? &shown : nullptr);
        } catch (const platform::Error& e) {
            platform::report(e, kProgram);
            status = 1;
        }
    }
    m.close();
    m.canvas.release();
    return status;
}

}  // namespace

std::string picture_name(const std::string& out, int count, int i) {
    if (count == 1) return out;
    std::string suffix(1, '_');  // built piecewise: GCC 12 warns falsely on "_" + ...
    suffix += std::to_string(i);
    // Four characters before the end, unless that falls inside a longer
    // extension (".jpeg", ".tiff", ".webp"): then before its dot.
    const size_t slash = out.rfind('/');
    const size_t dot = out.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        out.size() - dot > 4)
        return out.substr(0, dot) + suffix + out.substr(dot);
    return out.substr(0, out.size() - 4) + suffix + out.substr(out.size() - 4);
}

int run_mosaicshot(int argc, const char* const* argv) {
    return tools::run_grid_tool(argc, argv, kUsage, kProgram, [&] { return run(argc, argv); });
}
