#include "engine/frame_score.h"

#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace {

// Brightness at or below which a picture counts as black, at or above which
// as white (0 to 255, mean over the picture).
constexpr double kBlack = 16;
constexpr double kWhite = 240;
// A picture is of one tone when this share of its pixels lies within kTone
// levels of the median brightness: a plain card with a line of text, or a
// fade whose last traces remain.
constexpr double kOneToneShare = 0.95;
constexpr int kTone = 12;

}  // namespace

FrameScore score_picture(const cv::Mat& bgr) {
    FrameScore s;
    if (bgr.empty() || bgr.type() != CV_8UC3) return s;
    cv::Mat y;
    cv::cvtColor(bgr, y, cv::COLOR_BGR2GRAY);

    std::array<int64_t, 256> hist{};
    double sum = 0;
    for (int r = 0; r < y.rows; ++r) {
        const uint8_t* p = y.ptr<uint8_t>(r);
        for (int c = 0; c < y.cols; ++c) ++hist[p[c]];
    }
    const int64_t n = static_cast<int64_t>(y.total());
    int median = 0;
    for (int64_t seen = 0; median < 256; ++median) {
        seen += hist[median];
        if (2 * seen >= n) break;
    }
    int64_t near = 0;
    for (int v = 0; v < 256; ++v) {
        sum += static_cast<double>(v) * hist[v];
        if (std::abs(v - median) <= kTone) near += hist[v];
    }
    const double mean = sum / static_cast<double>(n);
    s.blank = mean <= kBlack || mean >= kWhite ||
              static_cast<double>(near) >= kOneToneShare * static_cast<double>(n);

    // A single row or column has no neighbours to compare: no detail.
    if (y.rows >= 3 && y.cols >= 3) {
        cv::Mat lap;
        cv::Laplacian(y, lap, CV_16S, 1);
        cv::Scalar mu, sigma;
        cv::meanStdDev(lap, mu, sigma);
        s.detail = sigma[0] * sigma[0];
    }
    return s;
}

int choose_candidate(const std::vector<FrameScore>& scores) {
    int best = -1;
    for (int i = 0; i < static_cast<int>(scores.size()); ++i) {
        if (best < 0) {
            best = i;
            continue;
        }
        const FrameScore &a = scores[i], &b = scores[best];
        // A non-blank candidate beats any blank one; among equals, only more
        // detail wins, so ties keep the earlier one.
        if (a.blank != b.blank) {
            if (!a.blank) best = i;
        } else if (a.detail > b.detail) {
            best = i;
        }
    }
    return best;
}
