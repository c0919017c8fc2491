#include "tools/loopforge/cli.h"

#include <opencv2/core/utils/logger.hpp>

#include "tools/common/top_failure.h"
#include "tools/loopforge/build_gif.h"
#include "tools/loopforge/failure.h"
#include "tools/loopforge/file_exists.h"
#include "tools/loopforge/gif_writer.h"
#include "tools/loopforge/list_file.h"
#include "tools/loopforge/to_int.h"

namespace loopforge {
namespace {

// The interval as the GIF will carry it, with a note where that is not what
// the text says.
int interval_of(const std::string& text) {
    const int interval = to_int_def(text, 1000);
    if (to_int_def(text, 1) != to_int_def(text, 2)) {
        std::fprintf(stderr, "loopforge: interval \"%s\" is not a whole number: 1000 ms is used\n",
                     text.c_str());
    } else if (interval < 0) {
        const unsigned delay = gif_delay(interval);
        std::fprintf(stderr,
                     "loopforge: interval %d is negative: every frame shows for %u.%02u s\n",
                     interval, delay / 100, delay % 100);
    }
    return interval;
}

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out) {
    if (args.size() != 2 && args.size() != 4) {
        std::fputs(
            "Usage: loopforge.exe datafile.dat\n"
            "       loopforge.exe datafile.dat result.gif interval\n",
            out);
        return 1;
    }
    const std::string& list_path = args[1];
    if (!file_exists(list_path)) {
        std::fprintf(out, "File not found: %s\n", list_path.c_str());
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // The GIF's name, where the command line gives it.
    const std::string gif = args.size() == 4 ? args[2] : "the GIF of " + list_path;
    const tools::TopFailure how{"Not enough memory to write: " + gif,
                                "Can't write output file: " + gif, 3};
    tools::report_uncaught("loopforge", how);
    try {
        const std::vector<std::string> list = load_list(list_path);
        if (args.size() == 2) {
            // Output name, interval and at least one picture.
            if (list.size() < 3) throw Failure("List file too short: " + list_path);
            build_gif(list, 2, list[0], interval_of(list[1]));
        } else {
            if (list.empty()) throw Failure("List file too short: " + list_path);
            build_gif(list, 0, args[2], interval_of(args[3]));
        }
    } catch (...) {
        return platform::report(tools::top_error(std::current_exception(), how), "loopforge", out);
    }
    return 0;
}

}  // namespace loopforge
