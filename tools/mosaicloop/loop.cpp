#include "loop.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame_list.h"
#include "header_band.h"
#include "job.h"
#include "mosa_data.h"
#include "options.h"
#include "temp_files.h"

namespace {

const char* const kUsage =
    "Usage: mosaicloop.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [frames=] [delay=] infile outfile\n";

// Argument 0 up to and including its last "/"; empty when started through PATH.
std::string own_directory(const char* argv0) {
    const std::string self = argv0;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

// A name shown on one line, its line breaks spelled out.
std::string one_line(const std::string& name) {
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

bool exists(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

bool write_jpeg(const std::string& name, const cv::Mat& picture) {
    try {
        return cv::imwrite(name, picture);
    } catch (const cv::Exception&) {
        return false;
    }
}

// Composes the frames into JPEG files listed in `list_name`. Prints the
// reason and returns false when a file cannot be written.
bool write_frames(MosaData& m, const std::string& out, int frames, const std::string& list_name,
                  TempFiles& temps) {
    // A name that was there and could not be written is someone else's file.
    FrameList list;
    bool existed = exists(list_name);
    temps.add(list_name);
    if (!list.create(list_name)) {
        if (existed) temps.forget_last();
        std::printf("Can't create frame list file: %s\n", list_name.c_str());
        return false;
    }
    const int64_t cells = int64_t{m.rows} * m.cols;
    for (int i = 0; i < frames; ++i) {
        const int64_t offset = (int64_t{m.frame_count} * i) / (cells * frames);
        m.set(static_cast<int32_t>(offset));
        m.read();
        const std::string name = out + "_" + std::to_string(i) + ".jpg";
        existed = exists(name);
        temps.add(name);
        if (!write_jpeg(name, m.canvas)) {
            if (existed) temps.forget_last();
            std::printf("Can't write frame file: %s\n", name.c_str());
            return false;
        }
        if (!list.add(name)) {
            std::printf("Can't write frame list file: %s\n", list_name.c_str());
            return false;
        }
    }
    if (!list.close()) {
        std::printf("Can't write frame list file: %s\n", list_name.c_str());
        return false;
    }
    return true;
}

// Runs loopforge on the list; prints the reason and returns false when it
// could not be started or did not succeed.
bool make_gif(const std::string& dir, const std::string& list_name, const std::string& out,
              int delay, TempFiles& temps) {
    const std::string program = dir + "loopforge";
    std::printf("\"%s\" \"%s\" \"%s\" %d\n", program.c_str(), list_name.c_str(), out.c_str(),
                delay);
    std::printf("%s\n", dir.c_str());
    // The child writes to the same streams; ours must be out first.
    std::fflush(stdout);

    ChildHooks hooks;
    hooks.started = [&temps](pid_t pid) { temps.set_child(pid); };
    hooks.ended = [&temps] { temps.set_child(0); };
    const ChildOutcome child = run_child({program, list_name, out, std::to_string(delay)}, hooks);
    switch (child.kind) {
        case ChildOutcome::Kind::kNotStarted:
            std::printf("Can't start %s: %s\n", program.c_str(), std::strerror(child.value));
            return false;
        case ChildOutcome::Kind::kSignalled:
            std::printf("%s was ended by signal %d (%s) while making %s\n", program.c_str(),
                        child.value, strsignal(child.value), out.c_str());
            return false;
        case ChildOutcome::Kind::kExited:
            if (child.value == 0) return true;
            std::printf("%s ended with exit code %d while making %s\n", program.c_str(),
                        child.value, out.c_str());
            return false;
    }
    return false;
}

}  // namespace

int run_mosaicloop(int argc, const char* const* argv) {
    if (argc < 3) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    MosaData& m = Mosa;
    int frames = 10;
    int delay = 500;
    bool header = false;
    auto keys = common_keys(m);
    keys.push_back({"frames=", [&](const char* v) { frames = parse_int(v); }});
    keys.push_back({"delay=", [&](const char* v) { delay = parse_int(v); }});
    keys.push_back({"header=", [&](const char* v) { header = parse_int(v) != 0; }});
    keys.push_back({"best_frame=", [&](const char* v) { m.best_frame = parse_int(v); }});
    scan_options(keys, argc, argv);
    if (!apply_size_mode(m)) return -1;

    const std::string source = argv[argc - 2];
    const std::string out = argv[argc - 1];
    if (!can_list(out)) {
        std::printf("Output name %s holds a line break, which a frame list line can't carry\n",
                    one_line(out).c_str());
        return 1;
    }
    m.pictures = frames;
    const std::string why = prepare_job_with_header(m, source, header);
    if (!why.empty()) {
        std::printf("%s\n", why.c_str());
        return 1;
    }

    TempFiles temps;
    const std::string list_name = out + ".dat";
    const bool written = write_frames(m, out, frames, list_name, temps);
    m.close();
    m.canvas.release();
    const bool made = written && make_gif(own_directory(argv[0]), list_name, out, delay, temps);
    bool removed = true;
    for (const auto& name : temps.remove_all()) {
        std::printf("Can't delete temporary file: %s\n", name.c_str());
        removed = false;
    }
    return made && removed ? 0 : 1;
}
