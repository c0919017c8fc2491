#include "tools/tweenix/flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "tools/tweenix/inbetween.h"

namespace tweenix {
namespace {

// Smooth random texture (blurred noise), stretched to the given range.
cv::Mat texture(cv::Size size, uint64_t seed, int lo, int hi) {
    cv::Mat noise(size, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    cv::normalize(noise, noise, lo, hi, cv::NORM_MINMAX);
    return noise;
}

// A scene of a background moving `bg` pixels a frame to the right and an
// object moving `ob` pixels a frame to the right, drawn at time s (frames).
struct Scene {
    cv::Size size{192, 128};
    int bg = 0, ob = 0;
    cv::Point object{80, 48};  // top left at time 0
    cv::Size object_size{32, 32};
    cv::Mat back = texture({size.width + 64, size.height}, 1, 20, 110);
    cv::Mat front = texture(object_size, 2, 140, 250);

    cv::Rect object_at(double s) const {
        return {object.x + int(std::lround(ob * s)), object.y, object_size.width,
                object_size.height};
    }
    cv::Mat at(double s) const {
        const int off = int(std::lround(bg * s));
        cv::Mat f = back(cv::Rect(32 - off, 0, size.width, size.height)).clone();
        const cv::Rect r = object_at(s) & cv::Rect({0, 0}, size);
        const cv::Rect in_front = r - object_at(s).tl();
        front(in_front).copyTo(f(r));
        return f;
    }
};

double mean_abs(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_L1) / double(a.total() * a.channels());
}

// Where the content of `truth` inside `area` lies in `made`: the offset of
// least difference within 4 pixels, and that difference.
std::pair<cv::Point, double> placed(const cv::Mat& made, const cv::Mat& truth, cv::Rect area) {
    cv::Point best;
    double least = 1e9;
    for (int oy = -4; oy <= 4; ++oy)
        for (int ox = -4; ox <= 4; ++ox) {
            const double e = mean_abs(made(area + cv::Point(ox, oy)), truth(area));
            if (e < least) least = e, best = {ox, oy};
        }
    return {best, least};
}

cv::Mat flow_frame(const cv::Mat& a, const cv::Mat& b, int DX, int DY, double t) {
    const PairFlow flow = measure_flow(a, b, DX, DY);
    cv::Mat out;
    flow_inbetween(a, b, flow, t, out);
    return out;
}

TEST(FlowInbetween, PlacesBackgroundAndObjectMovingApartWithinAPixel) {
    Scene scene;
    scene.bg = 4;
    scene.ob = -6;
    const cv::Mat a = scene.at(0), b = scene.at(1), truth = scene.at(0.5);
    const cv::Rect object = scene.object_at(0.5);
    const cv::Rect inner(object.x + 3, object.y + 3, object.width - 6, object.height - 6);
    const cv::Rect background(12, 12, 48, 100);  // far from the object at every time

    const cv::Mat made = flow_frame(a, b, 4, 0, 0.5);
    for (const cv::Rect& area : {inner, background}) {
        const auto [at, diff] = placed(made, truth, area);
        EXPECT_LE(std::abs(at.x), 1) << area;
        EXPECT_LE(std::abs(at.y), 1) << area;
        EXPECT_LT(diff, 4.0) << area;
    }
    // The whole frame, away from the edges the background enters at.
    const cv::Rect core(8, 0, scene.size.width - 16, scene.size.height);
    EXPECT_LT(mean_abs(made(core), truth(core)), 4.0);

    // One global shift places the background and tears the object.
    cv::Mat global;
    make_inbetween_frame(a, b, 4, 0, 1, 2, global);
    EXPECT_LT(placed(global, truth, background).second, 1.0);
    const auto [at, diff] = placed(global, truth, inner);
    EXPECT_TRUE(std::abs(at.x) > 1 || diff > 20) << at << " " << diff;
}

TEST(FlowInbetween, LeavesNoGhostWhereTheObjectUncoversOrCoversTheBackground) {
    Scene scene;
    scene.ob = 8;
    for (const double t : {0.25, 0.5, 0.75}) {
        const cv::Mat made = flow_frame(scene.at(0), scene.at(1), 0, 0, t);
        const cv::Mat truth = scene.at(t);
        const cv::Rect now = scene.object_at(t);
        // Background left behind (shown only by the later frame) and about
        // to be covered (shown only by the earlier one).
        const cv::Rect behind(scene.object.x, now.y, now.x - scene.object.x, now.height);
        const cv::Rect ahead(now.br().x, now.y, scene.object_at(1).br().x - now.br().x, now.height);
        // A blend of both frames there would be some 60 levels off; the
        // flow's own edge, a pixel or two soft, stays well below that.
        EXPECT_LT(mean_abs(made(behind), truth(behind)), 20.0) << t;
        EXPECT_LT(mean_abs(made(ahead), truth(ahead)), 20.0) << t;
        EXPECT_LT(mean_abs(made, truth), 3.0) << t;
    }
}

TEST(FlowInbetween, BuildsAnObjectEnteringThePictureFromTheFrameThatShowsIt) {
    Scene scene;
    scene.object = {-24, 40};  // 8 of its 32 columns inside at first
    scene.ob = 8;
    const cv::Mat made = flow_frame(scene.at(0), scene.at(1), 0, 0, 0.5);
    const cv::Mat truth = scene.at(0.5);
    // Columns 8 to 12 of the picture show the object only from t = 0.5 on.
    const cv::Rect shown(0, 40, 12, 32);
    const cv::Rect entered(8, 40, 4, 32);
    EXPECT_LT(mean_abs(made(shown), truth(shown)), 8.0);
    EXPECT_LT(mean_abs(made(entered), truth(entered)), 12.0);
    EXPECT_LT(mean_abs(made, truth), 3.0);
}

TEST(FlowInbetween, MovesAPanByItsShareOfTheWayAtEveryMoment) {
    Scene scene;
    scene.bg = 10;
    const cv::Mat a = scene.at(0), b = scene.at(1);
    const PairFlow flow = measure_flow(a, b, 0, 0);  // no first guess: the flow finds it
    const cv::Rect area(24, 24, 120, 80);
    for (int j = 1; j < 10; ++j) {
        cv::Mat made;
        flow_inbetween(a, b, flow, j / 10.0, made);
        const auto [at, diff] = placed(made, scene.at(j / 10.0), area);
        EXPECT_EQ(at, cv::Point(0, 0)) << j;
        EXPECT_LT(diff, 3.0) << j;
    }
}

TEST(FlowInbetween, TakesFramesSmallerThanTheFlowSearchesPatches) {
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 3), cv::Size(33, 17)}) {
        const cv::Mat a = texture(size, 3, 0, 255), b = texture(size, 4, 0, 255);
        const cv::Mat made = flow_frame(a, b, 0, 0, 0.5);
        EXPECT_EQ(made.size(), size);
        EXPECT_EQ(made.type(), CV_8UC3);
        // Identical frames give themselves back.
        EXPECT_LE(cv::norm(flow_frame(a, a, 0, 0, 0.3), a, cv::NORM_INF), 1.0) << size;
    }
}

}  // namespace
}  // namespace tweenix
