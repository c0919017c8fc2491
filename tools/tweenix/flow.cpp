#include "tools/tweenix/flow.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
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
// A pixel whose way back misses it by more pixels than this is found nowhere
// in the other frame (the colours may differ in a fade: they do not count).
constexpr float kAstray = 2.0f;
// A pair in which more than this share of either frame is found nowhere.
constexpr double kCutShare = 0.5;
// A grey picture whose levels spread less than this is one flat colour.
constexpr double kFlatSpread = 6.0;
// The least part of a pixel of the in-between that a carried pixel must cover.
constexpr float kLeastShare = 0.2f;
// A pixel that leaves the picture: its match is unknown, so it costs this much.
constexpr float kLeavingCost = 200.0f;
// Disagreement in pixels at which a frame's weight in the blend halves.
constexpr float kVisibleWithin = 3.0f;
// Sides of the median over each pixel's motion and of the mean over the
// frames' shares in the blend.
constexpr int kMotionMedian = 5;
constexpr int kShareBlur = 5;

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
    // The medium preset scored best of the three on real footage (bench/tween.md).
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    // A flow field of the right size is taken as the first guess.
    cv::Mat flow(from.size(), CV_32FC2, cv::Scalar(gx, gy));
    dis->calc(from, to, flow);
    return flow(cv::Rect(0, 0, size.width, size.height)).clone();
}

// How badly each pixel of `a` matches where its vector puts it in `b`: the
// colour difference there plus the disagreement of the way back.
cv::Mat match_cost(const cv::Mat& a, const cv::Mat& b, const cv::Mat& ab, const cv::Mat& ba,
                   cv::Mat& astray) {
    const int w = a.cols, h = a.rows;
    cv::Mat cost(a.size(), CV_32F);
    astray.create(a.size(), CV_8U);
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 16), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y < rows.end(); ++y) {
            const auto* pa = a.ptr<cv::Vec3b>(y);
            const auto* f = ab.ptr<Vec>(y);
            auto* c = cost.ptr<float>(y);
            auto* lost = astray.ptr<uchar>(y);
            for (int x = 0; x < w; ++x) {
                const int tx = static_cast<int>(std::lround(x + f[x].x));
                const int ty = static_cast<int>(std::lround(y + f[x].y));
                if (tx < 0 || ty < 0 || tx >= w || ty >= h) {
                    c[x] = kLeavingCost;
                    lost[x] = 0;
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
                lost[x] = off > kAstray ? 1 : 0;
            }
        }
    });
    return cost;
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
    cv::Scalar mean, spread0, spread1;
    cv::meanStdDev(g0, mean, spread0);
    cv::meanStdDev(g1, mean, spread1);
    flow.one_flat = std::min(spread0[0], spread1[0]) < kFlatSpread;
    flow.forward = flow_one_way(g0, g1, previous.size(), float(DX), float(DY));
    flow.backward = flow_one_way(g1, g0, previous.size(), float(-DX), float(-DY));
    cv::Mat astray_forward, astray_backward;
    flow.forward_cost = match_cost(previous, current, flow.forward, flow.backward, astray_forward);
    flow.backward_cost =
        match_cost(current, previous, flow.backward, flow.forward, astray_backward);
    const double area = double(previous.total());
    flow.unmatched =
        std::max(cv::countNonZero(astray_forward), cv::countNonZero(astray_backward)) / area;
    return flow;
}

bool flow_found_no_match(const PairFlow& flow) {
    return flow.unmatched > kCutShare;
}

void bridge_unmatched(const cv::Mat& previous, const cv::Mat& current, const PairFlow& flow,
                      double t, cv::Mat& out) {
    if (flow.one_flat)
        cv::addWeighted(previous, 1 - t, current, t, 0, out);
    else
        out = t <= 0.5 ? previous : current;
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

    // A median over the neighbourhood: single pixels won by a stray vector
    // would show as speckles.
    {
        cv::Mat field(h, w, CV_32FC2, motion.data());
        cv::Mat planes[2];
        cv::split(field, planes);
        for (cv::Mat& p : planes) cv::medianBlur(p, p, kMotionMedian);
        cv::merge(planes, 2, field);
    }

    // Where each pixel of the in-between comes from in either frame, and the
    // later frame's share of it: by nearness in time, and by how well each
    // frame's own motion there agrees with the pixel's.
    cv::Mat share(h, w, CV_32F), from0x(h, w, CV_32F), from0y(h, w, CV_32F), from1x(h, w, CV_32F),
        from1y(h, w, CV_32F);
    constexpr float sigma2 = kVisibleWithin * kVisibleWithin;
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 8), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y < rows.end(); ++y) {
            float* sh = share.ptr<float>(y);
            float *ax = from0x.ptr<float>(y), *ay = from0y.ptr<float>(y);
            float *bx = from1x.ptr<float>(y), *by = from1y.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                const Vec v = motion[std::size_t(y) * w + x];
                const float x0 = x - tf * v.x, y0 = y - tf * v.y;
                const float x1 = x + (1 - tf) * v.x, y1 = y + (1 - tf) * v.y;
                ax[x] = x0, ay[x] = y0, bx[x] = x1, by[x] = y1;
                const float d0 = disagreement(flow.forward, x0, y0, v, 1.0f);
                const float d1 = disagreement(flow.backward, x1, y1, v, -1.0f);
                float w0 = d0 < 0 ? 0 : (1 - tf) / (1 + d0 * d0 / sigma2);
                float w1 = d1 < 0 ? 0 : tf / (1 + d1 * d1 / sigma2);
                if (w0 + w1 < 1e-4f) w0 = 1 - tf, w1 = tf;
                sh[x] = w1 / (w0 + w1);
            }
        }
    });
    // Shares that change from pixel to pixel would show as grain.
    cv::blur(share, share, cv::Size(kShareBlur, kShareBlur));

    // Bicubic: a bilinear sample between pixels is a blur, plain on detail.
    cv::Mat moved0, moved1;
    cv::remap(previous, moved0, from0x, from0y, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    cv::remap(current, moved1, from1x, from1y, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    out.create(previous.size(), CV_8UC3);
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 8), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y < rows.end(); ++y) {
            auto* o = out.ptr<cv::Vec3b>(y);
            const auto* a = moved0.ptr<cv::Vec3b>(y);
            const auto* b = moved1.ptr<cv::Vec3b>(y);
            const float* sh = share.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                const float s1 = sh[x], s0 = 1 - s1;
                for (int c = 0; c < 3; ++c)
                    o[x][c] = cv::saturate_cast<uchar>(s0 * a[x][c] + s1 * b[x][c]);
            }
        }
    });
}

}  // namespace tweenix
