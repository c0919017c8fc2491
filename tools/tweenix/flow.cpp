#include "tools/tweenix/flow.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

namespace tweenix {
namespace {

// The motion search needs a few patches across; smaller frames are padded.
constexpr int kMinFlowSide = 64;
// How much one pixel of disagreement between the two ways weighs against one
// level of colour difference, when frames compete for a pixel of the in-between.
constexpr float kDisagreementWeight = 8.0f;
constexpr float kDisagreementCap = 16.0f;
// The least part of a pixel of the in-between that a carried pixel must cover.
constexpr float kLeastShare = 0.2f;
// A pixel that leaves the picture: its match is unknown, so it costs this much.
constexpr float kLeavingCost = 200.0f;
// Disagreement in pixels at which a frame's weight in the blend halves.
constexpr float kVisibleWithin = 1.0f;

struct Vec {
    float x, y;
};

inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Grey frame, padded to the size the flow search needs.
cv::Mat grey_for_flow(const cv::Mat& frame) {
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    const int right = std::max(0, kMinFlowSide - grey.cols);
    const int bottom = std::max(0, kMinFlowSide - grey.rows);
    if (right || bottom) cv::copyMakeBorder(grey, grey, 0, bottom, 0, right, cv::BORDER_REPLICATE);
    return grey;
}

cv::Mat flow_one_way(const cv::Mat& from, const cv::Mat& to, cv::Size size, float gx, float gy) {
    static const int preset = getenv("FLOW_PRESET") ? atoi(getenv("FLOW_PRESET")) : 2;
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(preset);
    if (getenv("FLOW_FINEST")) dis->setFinestScale(atoi(getenv("FLOW_FINEST")));
    if (getenv("FLOW_STRIDE")) dis->setPatchStride(atoi(getenv("FLOW_STRIDE")));
    if (getenv("FLOW_PATCH")) dis->setPatchSize(atoi(getenv("FLOW_PATCH")));
    if (getenv("FLOW_VAR")) dis->setVariationalRefinementIterations(atoi(getenv("FLOW_VAR")));
    if (getenv("FLOW_GD")) dis->setGradientDescentIterations(atoi(getenv("FLOW_GD")));
    // A flow field of the right size is taken as the first guess.
    cv::Mat flow(from.size(), CV_32FC2, cv::Scalar(gx, gy));
    dis->calc(from, to, flow);
    return flow(cv::Rect(0, 0, size.width, size.height)).clone();
}

// How badly each pixel of `a` matches where its vector puts it in `b`: the
// colour difference there plus the disagreement of the way back.
cv::Mat match_cost(const cv::Mat& a, const cv::Mat& b, const cv::Mat& ab, const cv::Mat& ba) {
    const int w = a.cols, h = a.rows;
    cv::Mat cost(a.size(), CV_32F);
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 16), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y < rows.end(); ++y) {
            const auto* pa = a.ptr<cv::Vec3b>(y);
            const auto* f = ab.ptr<Vec>(y);
            auto* c = cost.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                const int tx = static_cast<int>(std::lround(x + f[x].x));
                const int ty = static_cast<int>(std::lround(y + f[x].y));
                if (tx < 0 || ty < 0 || tx >= w || ty >= h) {
                    c[x] = kLeavingCost;
                    continue;
                }
                const cv::Vec3b pb = b.at<cv::Vec3b>(ty, tx);
                const float colour = float(std::abs(pa[x][0] - pb[0]) + std::abs(pa[x][1] - pb[1]) +
                                           std::abs(pa[x][2] - pb[2])) /
                                     3.0f;
                const Vec back = ba.at<Vec>(ty, tx);
                const float ex = f[x].x + back.x, ey = f[x].y + back.y;
                const float off = std::min(std::sqrt(ex * ex + ey * ey), kDisagreementCap);
                c[x] = colour + kDisagreementWeight * off;
            }
        }
    });
    return cost;
}

// Bilinear sample of a BGR frame, clamped to its edges.
inline void sample(const cv::Mat& img, float x, float y, float out[3]) {
    const int w = img.cols, h = img.rows;
    x = std::clamp(x, 0.0f, float(w - 1));
    y = std::clamp(y, 0.0f, float(h - 1));
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float fx = x - x0, fy = y - y0;
    const auto* r0 = img.ptr<cv::Vec3b>(y0);
    const auto* r1 = img.ptr<cv::Vec3b>(y1);
    for (int c = 0; c < 3; ++c) {
        const float top = r0[x0][c] + fx * (r0[x1][c] - r0[x0][c]);
        const float bottom = r1[x0][c] + fx * (r1[x1][c] - r1[x0][c]);
        out[c] = top + fy * (bottom - top);
    }
}

// How far the vector of `flow` at (x, y), times `sign`, is from v: 0 when the
// frame's own motion there agrees; negative when (x, y) lies outside.
inline float disagreement(const cv::Mat& flow, float x, float y, Vec v, float sign) {
    const int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    if (ix < 0 || iy < 0 || ix >= flow.cols || iy >= flow.rows) return -1.0f;
    const Vec f = flow.at<Vec>(iy, ix);
    const float ex = sign * f.x - v.x, ey = sign * f.y - v.y;
    return std::sqrt(ex * ex + ey * ey);
}

}  // namespace

PairFlow measure_flow(const cv::Mat& previous, const cv::Mat& current, int DX, int DY) {
    CV_Assert(previous.type() == CV_8UC3 && current.type() == CV_8UC3 &&
              previous.size() == current.size());
    const cv::Mat g0 = grey_for_flow(previous), g1 = grey_for_flow(current);
    PairFlow flow;
    flow.forward = flow_one_way(g0, g1, previous.size(), float(DX), float(DY));
    flow.backward = flow_one_way(g1, g0, previous.size(), float(-DX), float(-DY));
    flow.forward_cost = match_cost(previous, current, flow.forward, flow.backward);
    flow.backward_cost = match_cost(current, previous, flow.backward, flow.forward);
    return flow;
}

void flow_inbetween(const cv::Mat& previous, const cv::Mat& current, const PairFlow& flow, double t,
                    cv::Mat& out) {
    const int w = previous.cols, h = previous.rows;
    const float tf = static_cast<float>(t);
    const std::size_t n = std::size_t(w) * std::size_t(h);
    constexpr float kNone = std::numeric_limits<float>::infinity();
    std::vector<float> best(n, kNone);
    std::vector<Vec> motion(n, Vec{0, 0});

    // Every pixel of both frames carries its vector (as motion from previous
    // to current) to where it stands at t; the best match wins each pixel.
    // The nearer frame wins ties.
    const auto carry = [&](const cv::Mat& f, const cv::Mat& cost, float along, float sign,
                           float bias) {
        for (int y = 0; y < h; ++y) {
            const Vec* fr = f.ptr<Vec>(y);
            const float* cr = cost.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                const Vec v{sign * fr[x].x, sign * fr[x].y};
                const float tx = x + along * fr[x].x, ty = y + along * fr[x].y;
                const float fx = std::floor(tx), fy = std::floor(ty);
                const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
                const float ax = tx - fx, ay = ty - fy;
                const float c = cr[x] + bias;
                for (int k = 0; k < 4; ++k) {
                    const int px = x0 + (k & 1), py = y0 + (k >> 1);
                    if (px < 0 || py < 0 || px >= w || py >= h) continue;
                    // Of the pixels it covers, the one it covers most comes
                    // first; a corner it barely touches gets nothing, or the
                    // edge of a moving thing would spill onto what it covers.
                    const float share = ((k & 1) ? ax : 1 - ax) * ((k >> 1) ? ay : 1 - ay);
                    if (share < kLeastShare) continue;
                    const float ck = c + (1.0f - share);
                    const std::size_t i = std::size_t(py) * w + px;
                    if (ck < best[i]) {
                        best[i] = ck;
                        motion[i] = v;
                    }
                }
            }
        }
    };
    carry(flow.forward, flow.forward_cost, tf, 1.0f, 0.5f * tf);
    carry(flow.backward, flow.backward_cost, 1.0f - tf, -1.0f, 0.5f * (1.0f - tf));

    // Pixels nothing landed on take the best neighbour's motion.
    std::vector<std::size_t> holes;
    for (std::size_t i = 0; i < n; ++i)
        if (best[i] == kNone) holes.push_back(i);
    for (int pass = 0; pass < 64 && !holes.empty(); ++pass) {
        std::vector<std::size_t> left;
        std::vector<std::pair<std::size_t, std::size_t>> fills;
        for (const std::size_t i : holes) {
            const int x = int(i % w), y = int(i / w);
            float b = kNone;
            std::size_t from = 0;
            for (int oy = -1; oy <= 1; ++oy)
                for (int ox = -1; ox <= 1; ++ox) {
                    const int nx = x + ox, ny = y + oy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const std::size_t j = std::size_t(ny) * w + nx;
                    if (best[j] < b) b = best[j], from = j;
                }
            if (b == kNone)
                left.push_back(i);
            else
                fills.emplace_back(i, from);
        }
        for (const auto& [i, from] : fills) {
            best[i] = best[from];
            motion[i] = motion[from];
        }
        holes.swap(left);
    }

    out.create(previous.size(), CV_8UC3);
    static const float sig = getenv("FLOW_SIGMA") ? atof(getenv("FLOW_SIGMA")) : kVisibleWithin;
    static const int expw = getenv("FLOW_EXP") ? atoi(getenv("FLOW_EXP")) : 0;
    const float sigma2 = sig * sig;
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 8), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y < rows.end(); ++y) {
            auto* o = out.ptr<cv::Vec3b>(y);
            for (int x = 0; x < w; ++x) {
                const Vec v = motion[std::size_t(y) * w + x];
                const float x0 = x - tf * v.x, y0 = y - tf * v.y;
                const float x1 = x + (1 - tf) * v.x, y1 = y + (1 - tf) * v.y;
                // Each frame counts as far as its own motion there agrees.
                const float d0 = disagreement(flow.forward, x0, y0, v, 1.0f);
                const float d1 = disagreement(flow.backward, x1, y1, v, -1.0f);
                float w0 = d0 < 0 ? 0 : (1 - tf) / (1 + d0 * d0 / sigma2);
                float w1 = d1 < 0 ? 0 : tf / (1 + d1 * d1 / sigma2);
                if (expw) {
                    w0 = d0 < 0 ? 0 : (1 - tf) * std::exp(-d0 * d0 / sigma2);
                    w1 = d1 < 0 ? 0 : tf * std::exp(-d1 * d1 / sigma2);
                }
                if (w0 + w1 < 1e-4f) w0 = 1 - tf, w1 = tf;
                float a[3], b[3];
                sample(previous, x0, y0, a);
                sample(current, x1, y1, b);
                const float s = 1.0f / (w0 + w1);
                for (int c = 0; c < 3; ++c)
                    o[x][c] = cv::saturate_cast<uchar>((w0 * a[c] + w1 * b[c]) * s);
            }
        }
    });
}

}  // namespace tweenix
