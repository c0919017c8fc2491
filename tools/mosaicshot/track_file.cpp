/*
 * Turns the layout and timing of a set of sheets into the WebVTT track that points at them. The
 * numbers in MosaData feed plan_cues(), whose cues refer to pictures and cells by index; the URL
 * and area lists built here resolve those indexes in vtt_text(). The text is complete before
 * write_track_text() opens the output.
 */
#include "tools/mosaicshot/track_file.h"

#include <filesystem>

#include "tools/common/output_file.h"
#include "tools/mosaicshot/vtt.h"

void write_thumbnail_track(const MosaData& m, const std::string& vtt_name,
                           const std::vector<std::string>& pictures,
                           const std::vector<int32_t>& offsets,
                           const std::vector<std::vector<int32_t>>* shown) {
    SheetTiming t;
    t.frame_count = m.frame_count;
    t.ending_frames = m.ending_frames;
    t.frames_per_cell = m.frames_per_cell;
    t.blocks = m.blocks;
    t.cols = m.cols;
    t.rows = m.rows;
    t.begin_frame = m.begin_frame;

    std::vector<std::string> urls;
    for (const auto& p : pictures) urls.push_back(track_url(vtt_name, p));
    std::vector<CellArea> areas;
    // k must count cells as plan_cues() does, because each cue looks its area up by that number.
    for (int k = 0; k < m.rows * m.cols; ++k)
        areas.push_back({m.cell_x[k], m.cell_y[k], m.cell_width, m.cell_height});

    write_track_text(vtt_name, "Can't write WebVTT file: " + vtt_name,
                     vtt_text(plan_cues(t, offsets, shown), m.source_fps, urls, areas));
}

std::string track_url(const std::string& track, const std::string& picture) {
    namespace fs = std::filesystem;
    // Players resolve the pictures against the track's own address.
    const fs::path folder = fs::path(track).parent_path();
    // For the track out/a.vtt, pics/a.png becomes ../pics/a.png; the paths are compared as text,
    // without touching the disk.
    return url_path(fs::path(picture)
                        .lexically_relative(folder.empty() ? "." : folder)
                        .lexically_normal()
                        .string());
}

void write_track_text(const std::string& name, const std::string& failure,
                      const std::string& text) {
    tools::OutputFile file(name, failure);
    file.write(text.data(), text.size());
    file.commit();
}
