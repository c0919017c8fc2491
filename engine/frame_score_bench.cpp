// Times the scoring of candidate pictures for the best frame of a cell.
//   usage: frame_score_bench VIDEO [WIDTH HEIGHT]
// Samples pictures of the video to cell size (default 241 x 135, a 4 x 3
// sheet 1024 wide) and prints microseconds per score_picture call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <vector>

#include "engine/frame_score.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s VIDEO [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const int w = argc > 3 ? std::atoi(argv[2]) : 241, h = argc > 3 ? std::atoi(argv[3]) : 135;
    cv::VideoCapture cap(argv[1]);
    std::vector<cv::Mat> cells;
    cv::Mat frame;
    while (cells.size() < 80 && cap.read(frame)) {
        cv::Mat cell;
        cv::resize(frame, cell, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        cells.push_back(cell);
    }
    if (cells.empty()) return 1;
    int blank = 0;
    double detail = 0;
    const int rounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const cv::Mat& c : cells) {
            const FrameScore s = score_picture(c);
            blank += s.blank;
            detail += s.detail;
        }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        (rounds * static_cast<double>(cells.size()));
    std::printf("%dx%d: %.1f us per picture (%zu pictures, %d blank, mean detail %.0f)\n", w, h, us,
                cells.size(), blank / rounds, detail / (rounds * cells.size()));
    return 0;
}
