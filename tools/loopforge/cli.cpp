#include "cli.h"

#include "build_gif.h"
#include "failure.h"
#include "file_exists.h"
#include "list_file.h"
#include "to_int.h"

namespace loopforge {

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
    try {
        const std::vector<std::string> list = load_list(list_path);
        if (args.size() == 2) {
            // Output name, interval and at least one picture.
            if (list.size() < 3) throw Failure("List file too short: " + list_path);
            build_gif(list, 2, list[0], to_int_def(list[1], 1000));
        } else {
            if (list.empty()) throw Failure("List file too short: " + list_path);
            build_gif(list, 0, args[2], to_int_def(args[3], 1000));
        }
    } catch (const Failure& failure) {
        std::fprintf(out, "%s\n", failure.what());
        return 3;
    }
    return 0;
}

}  // namespace loopforge
