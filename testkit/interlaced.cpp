#include "testkit/interlaced.h"

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "testkit/testkit.h"

namespace testkit {

void write_panned_clip(const std::string& path, int w, int h, int frames, bool interlaced,
                       bool top_first, const std::string& codec_args) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string weave =
        interlaced ? std::string(top_first ? "tinterlace=interleave_top,setfield=tff"
                                           : "tinterlace=interleave_bottom,setfield=bff")
                   : "framestep=2";
    ffmpeg("-f lavfi -i 'testsrc2=s=" + size + ":r=50,scroll=h=0.006' -vf " + weave +
           " -frames:v " + std::to_string(frames) + " " + codec_args + " '" + path + "'");
}

std::vector<cv::Mat> ffmpeg_pictures(const std::string& path, const std::string& filter) {
    TempDir tmp;
    ffmpeg("-i '" + path + "' " + (filter.empty() ? "" : "-vf '" + filter + "' ") +
           "-fps_mode passthrough '" + (tmp / "%04d.png") + "'");
    std::vector<cv::Mat> pictures;
    for (int k = 1;; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.png", k);
        cv::Mat picture = cv::imread(tmp / name, cv::IMREAD_COLOR);
        if (picture.empty()) break;
        pictures.push_back(picture);
    }
    if (pictures.empty()) throw std::runtime_error("ffmpeg gave no picture of " + path);
    return pictures;
}

double comb(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey, CV_32F);
    double sum = 0;
    for (int y = 1; y + 1 < grey.rows; ++y) {
        const float* a = grey.ptr<float>(y - 1);
        const float* b = grey.ptr<float>(y);
        const float* c = grey.ptr<float>(y + 1);
        for (int x = 0; x < grey.cols; ++x) sum += std::abs(a[x] - 2 * b[x] + c[x]);
    }
    return sum / (double(grey.rows - 2) * grey.cols);
}

}  // namespace testkit
