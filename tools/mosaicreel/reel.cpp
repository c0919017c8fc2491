#include "reel.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "codec.h"
#include "job.h"
#include "mosa_data.h"
#include "options.h"
#include "video_out.h"

namespace {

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

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

int run_mosaicreel(int argc, const char* const* argv) {
    VideoOut out;
    if (argc < 3) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    MosaData& m = Mosa;
    bool fourcc_given = false;
    auto keys = common_keys(m);
    // Accepted and ignored: nothing in the video depends on it.
    insert_key_after(keys, "shadow_label_color=", {"active_cell_color=", [](const char*) {}});
    keys.push_back({"fourcc=", [&](const char* v) {
                        m.fourcc = v;
                        fourcc_given = true;
                    }});
    scan_options(keys, argc, argv);
    if (!apply_size_mode(m)) return -1;
    m.width = raise_to_multiple_of_8(m.width);
    m.height = raise_to_multiple_of_8(m.height);
    m.streaming = true;

    const std::string source = argv[argc - 2];
    const std::string output = argv[argc - 1];
    const std::string info_name = output + ".info";

    std::vector<std::string> codes;
    if (fourcc_given) {
        if (m.fourcc.size() < 4) {
            std::printf("Invalid fourcc=%s: a codec code has four characters\n", m.fourcc.c_str());
            return 1;
        }
        codes = {m.fourcc.substr(0, 4)};
    } else {
        codes = default_codes(output);
    }
    if (m.fps < 0) {
        std::printf("Invalid fps=%d: must be 0 (the source's rate) or more\n",
                    static_cast<int>(m.fps));
        return 1;
    }
    // Writing over the source would destroy it while the cells still read it.
    if (same_file(source, output) || (m.info_file && same_file(source, info_name))) {
        std::printf("Output file %s would overwrite the source file\n",
                    same_file(source, output) ? output.c_str() : info_name.c_str());
        return 1;
    }

    const std::string why = prepare_job(m, source);
    if (!why.empty()) {
        std::printf("%s\n", why.c_str());
        return 1;
    }
    if (m.fps == 0.0) m.fps = m.source_fps;

    bool opened = false;
    for (const auto& code : codes) {
        opened = out.open(output, fourcc_value(code), m.fps, cv::Size(m.width, m.height));
        if (opened) break;
    }
    if (!opened) {
        std::fputs("Can't open output file!\n", stdout);
        if (m.is_open) m.close();
        return -2;
    }

    m.set(0);
    for (int32_t f = 0; f < m.frames_per_cell; ++f) {
        m.read();
        out.append(m.canvas);
    }
    out.release();
    m.close();
    m.canvas.release();

    if (m.info_file && !m.SaveInfo(info_name)) {
        std::printf("Can't write info file: %s\n", info_name.c_str());
        return 1;
    }
    return 0;
}
