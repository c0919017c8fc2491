#include "tools/mosaicshot/shot.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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
#include "tools/common/picture_encode.h"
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
        if (ext.empty() || !tools::encode_picture(ext, canvas, bytes))
            throw picture_error(name, "no picture format has the extension \"" + ext + "\"");
    } catch (const cv::Exception&) {
        throw picture_error(name, "no picture format has the extension \"" + ext + "\"");
    }
    file.write(bytes.data(), bytes.size());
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

struct ShotOptions {
    int images = 1;
    bool header = false;
    bool vtt = false;
};

// The common keys and mosaicshot's own.
std::vector<OptionKey> shot_keys(MosaData& m, ShotOptions& o) {
    auto keys = common_keys(m);
    keys.push_back({"images=", [&o](const char* v) { o.images = parse_int(v); }});
    keys.push_back({"header=", [&o](const char* v) { o.header = parse_int(v) != 0; }});
    keys.push_back({"vtt=", [&o](const char* v) { o.vtt = parse_int(v) != 0; }});
    keys.push_back({"best_frame=", [&m](const char* v) { m.best_frame = parse_int(v); }});
    keys.push_back({"fast=", [&m](const char* v) { m.fast = parse_int(v) != 0; }});
    return keys;
}

// The picture files of a run, named for the count asked (which the stretches
// may lower). A failed picture is told and the others are still written.
// Pictures are held back while not one cell has shown a picture: a source
// whose pictures do not decode leaves no output.
class SheetFiles {
  public:
    // The first picture's file is created at once, before any decoding, so
    // that a folder that cannot take the output is found first.
    SheetFiles(const std::string& out, int named, platform::Progress& progress)
        : out_(out), named_(named), progress_(progress) {
        if (named > 0) first_ = create_first(name(0));
    }

    std::string name(int i) const { return picture_name(out_, named_, i); }

    void write(int i, const cv::Mat& canvas) {
        try {
            std::unique_ptr<platform::AtomicFile> file = std::move(first_);
            if (i == 0 && first_failure_) throw *first_failure_;
            if (!file) file = create(name(i));
            write_picture(*file, canvas);
            held_.push_back(std::move(file));
        } catch (const platform::Error& e) {
            report(e);
        }
    }

    void commit_held() {
        for (auto& file : held_) {
            try {
                file->commit();
            } catch (const platform::Error& e) {
                report(e);
            }
        }
        held_.clear();
    }

    void report(const platform::Error& e) {
        progress_.clear();
        platform::report(e, kProgram);
        status_ = 1;
    }

    int status() const { return status_; }

  private:
    static std::unique_ptr<platform::AtomicFile> create(const std::string& name) {
        return std::make_unique<platform::AtomicFile>(name, "Can't write picture file: " + name);
    }

    // Where a folder stands in the place of that one picture of several, the
    // others are still written: then null, with the failure kept for when
    // its turn comes.
    std::unique_ptr<platform::AtomicFile> create_first(const std::string& name) {
        try {
            return create(name);
        } catch (const platform::Error& e) {
            std::error_code ec;
            if (named_ < 2 || !std::filesystem::is_directory(name, ec)) throw;
            first_failure_ = e;
            return nullptr;
        }
    }

    std::string out_;
    int named_;
    platform::Progress& progress_;
    std::unique_ptr<platform::AtomicFile> first_;
    std::optional<platform::Error> first_failure_;
    std::vector<std::unique_ptr<platform::AtomicFile>> held_;
    int status_ = 0;
};

// Where each picture's cells point into the source, for the thumbnail track.
struct SheetPoints {
    std::vector<std::string> names;
    std::vector<int32_t> offsets;
    std::vector<std::vector<int32_t>> shown;  // keyframes only: the frames the cells show
};

// Composes and writes the `images` pictures, each one step further into
// every cell's stretch.
SheetPoints write_sheets(MosaData& m, SheetFiles& files, int images, platform::Progress& progress) {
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
    SheetPoints points;
    const int64_t cell_count = int64_t{m.rows} * m.cols;
    const int64_t offset = images > 0 ? m.frame_count / (cell_count * images * 2) : 0;
    for (int i = 0; i < images; ++i) {
        picture = i;
        placed = 0;
        const int64_t l = (int64_t{m.frame_count} * i) / (cell_count * images) + offset;
        m.set(static_cast<int32_t>(l));
        m.read();
        points.names.push_back(files.name(i));
        points.offsets.push_back(static_cast<int32_t>(l));
        if (m.fast) {
            points.shown.emplace_back();
            for (int k = 0; k < cells; ++k) points.shown.back().push_back(m.shown_frame(k));
        }
        files.write(i, m.canvas);
        if (!tools::no_cell_pictures(m)) files.commit_held();
    }
    m.on_cell_placed = nullptr;
    progress.clear();
    return points;
}

int run(int argc, const char* const* argv) {
    MosaData& m = Mosa;
    ShotOptions o;
    tools::GridCommand command(kProgram, {"fps=", "info_file="}, ".jpg",
                               [&o](const std::string& name) {
                                   std::vector<std::string> names;
                                   for (int i = 0; i < o.images; ++i)
                                       names.push_back(picture_name(name, o.images, i));
                                   if (o.vtt && o.images > 0) names.push_back(name + ".vtt");
                                   return names;
                               });
    if (!command.read(m, shot_keys(m, o), argc, argv)) return -1;
    if (const auto code = command.run_folder(m)) return *code;
    const std::string& source = command.source();
    const std::string& out = command.output();

    if (o.images > 1 && out.size() < 4) {
        throw platform::Error("Output name " + out + " is too short to number " +
                              std::to_string(o.images) +
                              " pictures (it needs at least 4 characters)");
    }
    tools::check_grid_job(m, source);

    platform::Progress progress;
    SheetFiles files(out, o.images, progress);
    m.keep_decoders = o.images > 1;
    tools::open_grid_job(m, kProgram, source, o.header);
    const int images = clamp_images(o.images, m);
    m.pictures = images;

    const SheetPoints points = write_sheets(m, files, images, progress);
    tools::check_cell_pictures(m, kProgram, source, images == 1 ? "cells" : "cell pictures");
    files.commit_held();
    // The track points into the pictures, so it is written only beside all of them.
    if (o.vtt && images > 0) {
        const std::string track = out + ".vtt";
        try {
            if (files.status() != 0)
                throw platform::Error("Can't write WebVTT file: " + track, 1,
                                      "not every picture it points into was written");
            write_thumbnail_track(m, track, points.names, points.offsets,
                                  m.fast ? &points.shown : nullptr);
        } catch (const platform::Error& e) {
            files.report(e);
        }
    }
    m.close();
    m.canvas.release();
    return files.status();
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
