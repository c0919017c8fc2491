// Times the header's and the font= labels' text apart from the rest of a run.
//   usage: text_bench open     loads the fonts and lays out a line, once
//          text_bench none     starts and ends (the process's own cost)
//          text_bench sheet    a 4 x 4 sheet 1920 wide: ms per step
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/header_band.h"
#include "engine/header_text.h"
#include "engine/mosa_data.h"
#include "engine/typeset.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "sheet";
    if (what == "none") return 0;
    auto start = std::chrono::steady_clock::now();
    const auto t = text::typesetter("");
    if (!t) return 1;
    const int width = t.value()->width("File: \xe6\x9d\xb1\xe4\xba\xac.mp4", kHeaderFontSize);
    const double open_ms = ms_since(start);
    if (what == "open") {
        std::printf("open %.2f ms (width %d)\n", open_ms, width);
        return 0;
    }

    MediaFacts f;
    f.name = "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c \xe2\x80\x94 \xc3\xa9t\xc3\xa9.mp4";
    f.size = 123456789;
    f.duration = 7265.3;
    f.bit_rate = 8000000;
    f.stored_width = f.display_width = 1920;
    f.stored_height = f.display_height = 1080;
    f.fps = 25;
    f.video_codec = "h264 (High)";
    f.audio = {{"aac (LC)", "jpn"}, {"ac3", "eng"}};

    auto m = std::make_unique<MosaData>();
    m->source_width = 1920;
    m->source_height = 1080;
    m->source_fps = 25;
    m->frame_count = 180000;
    m->source_frame_count = 180000;
    m->cols = m->rows = 4;
    m->width = 1920;
    m->size_mode = 1;
    m->header = header_lines(f);
    const int rounds = 20;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) m->info();  // layout and background, band included
    const double with_ms = ms_since(start) / rounds;
    m->header.clear();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) m->info();
    const double without_ms = ms_since(start) / rounds;

    // The labels of 16 cells, the line font's and the face's.
    m->label_type = 1;
    for (int i = 0; i < 16; ++i) m->cell_pos[i] = 11250 * i + 5625;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) m->compose();
    const double lines_ms = ms_since(start) / rounds;
    m->font = "DejaVu Sans";
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) m->compose();
    const double face_ms = ms_since(start) / rounds;

    std::printf("| step | ms |\n|---|---|\n");
    std::printf("| fonts loaded and a first line laid out (once a run) | %.2f |\n", open_ms);
    std::printf("| layout and background with the header band | %.2f |\n", with_ms);
    std::printf("| layout and background without it | %.2f |\n", without_ms);
    std::printf("| the band's text alone (difference) | %.2f |\n", with_ms - without_ms);
    std::printf("| 16 cells composed, line-font labels | %.2f |\n", lines_ms);
    std::printf("| 16 cells composed, font= labels | %.2f |\n", face_ms);
    return 0;
}
