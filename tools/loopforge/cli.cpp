/*
 * Turns the command line into one animated GIF or WebP. The run function strips leading key words
 * into a WebpSettings, checks the argument count and the list file, then loads the list and hands
 * it to build inside the callable given to run_top. The output's name picks the format there, and
 * interval_of reports when the text or the format changes the interval. Bad usage returns 1 and a
 * missing list 2, both before any output is started.
 */
#include "tools/loopforge/cli.h"

#include <algorithm>
#include <cstdio>
#include <opencv2/core/utils/logger.hpp>
#include <string>

#include "tools/common/notes.h"
#include "tools/common/top_failure.h"
#include "tools/loopforge/build_gif.h"
#include "tools/loopforge/build_webp.h"
#include "tools/loopforge/failure.h"
#include "tools/loopforge/file_exists.h"
#include "tools/loopforge/gif_writer.h"
#include "tools/loopforge/list_file.h"
#include "tools/loopforge/to_int.h"

namespace loopforge {
namespace {

constexpr char kProgram[] = "loopforge";

// Cuts the result at 255 characters, so only numbers and short fixed words go through here; texts
// from the user are joined as strings instead.
std::string format(const char* fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// The interval as the file will carry it, with a note where that is not what
// the text says.
int interval_of(const std::string& text, bool webp) {
    const int interval = to_int_def(text, 1000);
    // Two different defaults come back different only when the text can't be read as a number, so
    // a typed 1000 gets no note.
    if (to_int_def(text, 1) != to_int_def(text, 2)) {
        tools::note(kProgram, "interval \"" + text + "\" is not a whole number: 1000 ms is used");
    } else if (webp &&
               (interval < 0 || webp_duration(interval) != static_cast<unsigned>(interval))) {
        // For -1 the duration modulo 2^24 is 16777215 ms, shown as 16777.215 s.
        const unsigned ms = webp_duration(interval);
        tools::note(kProgram,
                    format("interval %d is %s: every frame shows for %u.%03u s", interval,
                           interval < 0 ? "negative" : "beyond 24 bits", ms / 1000, ms % 1000));
    } else if (interval < 0) {
        // The delay counts hundredths of a second, hence 100 and two decimals here against 1000
        // and three for WebP.
        const unsigned delay = gif_delay(interval);
        tools::note(kProgram, format("interval %d is negative: every frame shows for %u.%02u s",
                                     interval, delay / 100, delay % 100));
    }
    return interval;
}

bool starts_with(const std::string& word, const char* key) {
    return word.rfind(key, 0) == 0;
}

// The WebP keys that may stand before the list name. The documented argument
// counts always mean the documented forms, so keys are looked for only when
// the count is another.
std::vector<std::string> take_keys(const std::vector<std::string>& args, WebpSettings& webp,
                                   std::vector<std::string>& given) {
    // With these counts even a word such as "quality=90" stays an ordinary argument.
    if (args.size() == 2 || args.size() == 4) return args;
    std::size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (starts_with(word, "quality=")) {
            const std::string value = word.substr(8);
            const int q = to_int_def(value, -1);
            // Must come before the range test: unreadable text gives q = -1, which would otherwise
            // be clamped to 0 instead of becoming the default.
            if (to_int_def(value, 1) != to_int_def(value, 2)) {
                tools::note(kProgram, "quality \"" + value + "\" is not a whole number: " +
                                          std::to_string(WebpSettings::kDefaultQuality) +
                                          " is used");
                webp.quality = WebpSettings::kDefaultQuality;
            } else if (q < 0 || q > 100) {
                webp.quality = std::clamp(q, 0, 100);
                tools::note(kProgram,
                            format("quality %d changed to %d (0 to 100)", q, webp.quality));
            } else {
                webp.quality = q;
            }
        } else if (starts_with(word, "lossless=")) {
            // Unreadable text counts as 0 and so means lossy, without a note.
            webp.lossless = to_int_def(word.substr(9), 0) != 0;
        } else {
            // The first word that is no key is the list name; whatever follows keeps its place,
            // even if it looks like a key.
            break;
        }
        given.push_back(word.substr(0, word.find('=') + 1));
    }
    // The program's name is kept so that the list is still argument 1: {loopforge, quality=90,
    // a.dat} stops at i = 2 and becomes {loopforge, a.dat}.
    std::vector<std::string> rest{args[0]};
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return rest;
}

// Builds the GIF, or the WebP when the output name says so.
void build(const std::vector<std::string>& list, std::size_t start, const std::string& output,
           const std::string& interval, const WebpSettings& webp,
           const std::vector<std::string>& keys) {
    if (is_webp_name(output)) {
        build_webp(list, start, output, interval_of(interval, true), webp);
        return;
    }
    for (const auto& key : keys) tools::note(kProgram, key + " has no effect on a GIF");
    build_gif(list, start, output, interval_of(interval, false));
}

}  // namespace

int run(const std::vector<std::string>& all_args, std::FILE* out) {
    WebpSettings webp;
    std::vector<std::string> keys;
    const std::vector<std::string> args = take_keys(all_args, webp, keys);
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
    // The 3 equals the exit code every Failure carries.
    const tools::TopFailure how{"Not enough memory to write: " + gif,
                                "Can't write output file: " + gif, 3};
    return tools::run_top(
        kProgram, how,
        [&] {
            // Loaded inside the callable so that an exception from here reaches run_top too.
            const std::vector<std::string> list = load_list(list_path);
            if (args.size() == 2) {
                // Output name, interval and at least one picture.
                if (list.size() < 3) throw Failure("List file too short: " + list_path);
                build(list, 2, list[0], list[1], webp, keys);
            } else {
                if (list.empty()) throw Failure("List file too short: " + list_path);
                build(list, 0, args[2], args[3], webp, keys);
            }
            return 0;
        },
        out);
}

}  // namespace loopforge
