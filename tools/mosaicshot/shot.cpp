#include "shot.h"

#include <cstdint>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "header_band.h"
#include "job.h"
#include "mosa_data.h"
#include "options.h"
#include "track_file.h"

namespace {

const char* const kUsage =
    "Usage: mosaicshot.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [images=] infile outfile\n";

// Sheet i of several is named with "_i" four characters before the name's end.
std::string picture_name(const std::string& out, int count, int i) {
    if (count == 1) return out;
    return out.substr(0, out.size() - 4) + "_" + std::to_string(i) + out.substr(out.size() - 4);
}

}  // namespace

int run_mosaicshot(int argc, const char* const* argv) {
    if (argc < 3) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    MosaData& m = Mosa;
    int images = 1;
    bool header = false, vtt = false;
    auto keys = common_keys(m);
    keys.push_back({"images=", [&](const char* v) { images = parse_int(v); }});
    keys.push_back({"header=", [&](const char* v) { header = parse_int(v) != 0; }});
    keys.push_back({"vtt=", [&](const char* v) { vtt = parse_int(v) != 0; }});
    keys.push_back({"best_frame=", [&](const char* v) { m.best_frame = parse_int(v); }});
    scan_options(keys, argc, argv);
    if (!apply_size_mode(m)) return -1;

    const std::string source = argv[argc - 2];
    const std::string out = argv[argc - 1];
    if (images > 1 && out.size() < 4) {
        std::printf(
            "Output name %s is too short to number %d pictures (it needs at least 4 characters)\n",
            out.c_str(), images);
        return 1;
    }
    m.keep_decoders = images > 1;
    m.pictures = images;
    const std::string why = prepare_job_with_header(m, source, header);
    if (!why.empty()) {
        std::printf("%s\n", why.c_str());
        return 1;
    }

    int status = 0;
    std::vector<std::string> names;
    std::vector<int32_t> offsets;
    if (images > 0) {
        const int64_t cells = int64_t{m.rows} * m.cols;
        const int64_t offset = m.frame_count / (cells * images * 2);
        for (int i = 0; i < images; ++i) {
            const int64_t l = (int64_t{m.frame_count} * i) / (cells * images) + offset;
            m.set(static_cast<int32_t>(l));
            m.read();
            const std::string name = picture_name(out, images, i);
            names.push_back(name);
            offsets.push_back(static_cast<int32_t>(l));
            bool written = false;
            try {
                written = cv::imwrite(name, m.canvas);
            } catch (const cv::Exception&) {
                written = false;
            }
            if (!written) {
                std::printf("Can't write picture file: %s\n", name.c_str());
                std::fflush(stdout);
                status = 1;
            }
        }
    }
    // The track points into the pictures, so it is written only beside all of them.
    if (vtt && images > 0) {
        const std::string track = out + ".vtt";
        if (status != 0 || !write_thumbnail_track(m, track, names, offsets)) {
            std::printf("Can't write WebVTT file: %s\n", track.c_str());
            status = 1;
        }
    }
    m.close();
    m.canvas.release();
    return status;
}
