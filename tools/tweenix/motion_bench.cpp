// Times the motion search alone on thumbnails of a real clip.
//   usage: tweenix_motion_bench VIDEO [PAIRS]
// Prints milliseconds per call for the windowed search (started from the
// motion of the pair before, as the program does) and for the exhaustive
// search on a panning pair, a black pair, a cut between unrelated frames and a
// cut to black.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

#include "tools/tweenix/motion.h"
#include "video/frame_source.h"

namespace {

using Thumb = std::vector<std::uint8_t>;
constexpr int kW = 500, kH = 300;

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Processor time of all threads: on a busy machine wall time says little.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Stats {
    double median, mean, max;
};

Stats summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s VIDEO [PAIRS]\n", argv[0]);
        return 2;
    }
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 60;
    video::FrameSource source;
    if (!source.open(argv[1])) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<Thumb> thumbs;
    cv::Mat frame;
    while (int(thumbs.size()) <= pairs && source.show(static_cast<int64_t>(thumbs.size())) &&
           source.picture(frame)) {
        thumbs.emplace_back(3 * kW * kH);
        tweenix::resample_image(frame.data, frame.cols, frame.rows, thumbs.back().data(), kW, kH);
    }
    if (thumbs.size() < 2) {
        std::fprintf(stderr, "%s has fewer than 2 frames\n", argv[1]);
        return 1;
    }
    std::FILE* report = stdout;

    using Clock = std::chrono::steady_clock;
    using tweenix::find_motion;
    using tweenix::find_motion_force;

    // The first pair settles the motion, as in a run; later windows start there.
    int dx = 0, dy = 0;
    find_motion(thumbs[0].data(), thumbs[1].data(), kW, kH, 30, 30, dx, dy);
    std::vector<double> window, window_cpu;
    for (std::size_t i = 1; i + 1 < thumbs.size(); ++i) {
        const auto t0 = Clock::now();
        const double c0 = cpu_ms();
        find_motion(thumbs[i].data(), thumbs[i + 1].data(), kW, kH, 30, 30, dx, dy);
        window_cpu.push_back(cpu_ms() - c0);
        window.push_back(ms(Clock::now() - t0));
    }
    const Stats ws = summarise(window), wc = summarise(window_cpu);
    std::fprintf(report,
                 "windowed search, %zu pairs: wall median %.2f ms, mean %.2f ms, max %.2f ms; "
                 "cpu median %.2f ms (last shift %d,%d)\n",
                 window.size(), ws.median, ws.mean, ws.max, wc.median, dx, dy);

    const Thumb black(3 * kW * kH, 0);
    struct Case {
        const char* name;
        const Thumb& a;
        const Thumb& b;
    };
    const Case cases[] = {
        {"panning pair", thumbs[0], thumbs[1]},
        {"black pair", black, black},
        {"cut between unrelated frames", thumbs[0], thumbs.back()},
        {"cut to black", thumbs[0], black},
        {"cut from black", black, thumbs[0]},
    };
    for (const Case& c : cases) {
        std::vector<double> runs, cpu;
        double d = 0;
        int fx = 0, fy = 0;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            const double c0 = cpu_ms();
            d = find_motion_force(c.a.data(), c.b.data(), kW, kH, fx, fy).difference;
            cpu.push_back(cpu_ms() - c0);
            runs.push_back(ms(Clock::now() - t0));
        }
        const Stats s = summarise(runs), sc = summarise(cpu);
        std::fprintf(report,
                     "exhaustive search, %s: wall median %.1f ms, max %.1f ms; cpu median %.1f ms "
                     "(shift %d,%d d=%f)\n",
                     c.name, s.median, s.max, sc.median, fx, fy, d);
    }
    return 0;
}
