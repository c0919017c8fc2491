// Colours as the tags say: tagged SDR clips give back the picture they were
// made from, and PQ and HLG grey levels land where the tone curve puts them.
#include "video/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "video/frame_source.h"

namespace video {
namespace {

// Flat patches in two rows: 75 % bars, greys and mixed colours.
cv::Mat patches(int w, int h) {
    const cv::Vec3b colours[16] = {
        {191, 191, 191}, {0, 191, 191},  {191, 191, 0},   {0, 191, 0},
        {191, 0, 191},   {0, 0, 191},    {191, 0, 0},     {16, 16, 16},
        {50, 100, 200},  {200, 120, 40}, {90, 200, 150},  {128, 128, 128},
        {230, 60, 120},  {20, 40, 20},   {255, 255, 255}, {0, 0, 0},
    };
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = colours[(y * 2 / h) * 8 + x * 8 / w];
    return m;
}

// The patches' insides, where neither chroma subsampling nor a codec's
// blocks mix neighbours.
cv::Mat insides(const cv::Mat& m) {
    cv::Mat mask(m.size(), CV_8U, cv::Scalar(0));
    const int pw = m.cols / 8, ph = m.rows / 2;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 8; ++c)
            mask(cv::Rect(c * pw + 4, r * ph + 4, pw - 8, ph - 8)).setTo(255);
    cv::Mat out(m.size(), m.type(), cv::Scalar::all(0));
    m.copyTo(out, mask);
    return out;
}

cv::Mat first_picture(const std::string& path, FrameSource* keep = nullptr) {
    FrameSource local;
    FrameSource& s = keep ? *keep : local;
    if (!s.open(path) || !s.show(0)) return {};
    cv::Mat m;
    if (!s.picture(m)) return {};
    return m;
}

TEST(Colours, TaggedSdrClipsGiveBackTheirPicture) {
    testkit::TempDir dir;
    struct Case {
        std::string name;
        int w, h;
        std::string args;  // ffmpeg's conversion to YUV, encoder and tags
        bool rows;         // whether cells still convert two rows at a time
    };
    const std::string x264 = " -c:v libx264 -preset ultrafast -qp 0";
    const std::string vp9 = " -c:v libvpx-vp9 -lossless 1";
    const std::string tags709 = " -colorspace bt709 -color_primaries bt709 -color_trc bt709";
    const std::vector<Case> cases = {
        {"hd709.mp4", 320, 180, "-vf scale=out_color_matrix=bt709,format=yuv420p" + x264 + tags709,
         true},
        {"sd709.mp4", 160, 120, "-vf scale=out_color_matrix=bt709,format=yuv420p" + x264 + tags709,
         true},
        {"sd601.mp4", 160, 120,
         "-vf scale=out_color_matrix=bt601,format=yuv420p" + x264 + " -colorspace smpte170m", true},
        // Untagged: BT.601, as always.
        {"untagged.mp4", 320, 180, "-vf scale=out_color_matrix=bt601,format=yuv420p" + x264, true},
        {"full.webm", 320, 180,
         "-vf scale=out_color_matrix=bt709:out_range=pc,format=yuv420p" + vp9 + tags709 +
             " -color_range pc",
         true},
        {"smpte240m.mp4", 160, 90,
         "-vf scale=out_color_matrix=smpte240m,format=yuv420p" + x264 + " -colorspace smpte240m",
         true},
        {"fcc.mp4", 160, 90,
         "-vf scale=out_color_matrix=fcc,format=yuv420p" + x264 + " -colorspace fcc", true},
        {"ten.mp4", 320, 180,
         "-vf scale=out_color_matrix=bt709,format=yuv420p10le" + x264 + tags709, false},
        {"bt2020.webm", 320, 180,
         "-vf scale=out_color_matrix=bt2020,format=yuv420p10le" + vp9 +
             " -profile:v 2 -colorspace bt2020nc",
         false},
        {"twelve.webm", 160, 90,
         "-vf scale=out_color_matrix=bt709,format=yuv420p12le" + vp9 + " -profile:v 2" + tags709,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat want = patches(c.w, c.h);
        cv::imwrite(dir / "in.png", want);
        testkit::ffmpeg("-i '" + dir / "in.png" + "' -frames:v 1 " + c.args + " '" + dir / c.name +
                        "'");
        FrameSource source;
        const cv::Mat got = first_picture(dir / c.name, &source);
        ASSERT_EQ(got.size(), want.size());
        // Two 8-bit roundings away from the picture: a wrong matrix or range
        // costs 10 dB and more.
        EXPECT_GT(cv::PSNR(insides(got), insides(want)), 40);
        EXPECT_LT(testkit::mean_delta_e(insides(got), insides(want)), 1.0);
        // Cells sample the same colours, still a pair of rows at a time
        // where that was exact before.
        cv::Mat cell(c.h, c.w, CV_8UC3);
        ASSERT_TRUE(source.sample(c.w, c.h, cell.data, cell.step));
        EXPECT_EQ(cv::norm(cell, got, cv::NORM_INF), 0);
        EXPECT_EQ(source.converts_rows(), c.rows);
    }
}

// Signals of test patches, from the standards' own formulas.
double pq_signal(double nits) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
                 c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double y = std::pow(nits / 10000, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
// An HLG grey's light on the nominal 1000 cd/m² display (system gamma 1.2).
double hlg_nits(double signal) {
    const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
    const double scene =
        signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
    return 1000 * std::pow(scene, 1.2);
}
int limited10(double signal) {
    return static_cast<int>(std::lround(64 + 876 * signal));
}
// Where a grey of `nits` lands below the curve's knee: linear light with the
// SDR peak at twice the 203 cd/m² reference white, on sRGB's curve.
double sdr_code(double nits) {
    const double v = nits / 406;
    return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

std::vector<int> grey_levels(const cv::Mat& picture, int patches) {
    std::vector<int> levels;
    const int pw = picture.cols / patches;
    for (int k = 0; k < patches; ++k)
        levels.push_back(static_cast<int>(
            std::lround(cv::mean(picture(cv::Rect(k * pw + 4, 4, pw - 8, picture.rows - 8)))[1])));
    return levels;
}

TEST(Colours, HdrGreysFollowTheToneCurveAndTheMetadata) {
    testkit::TempDir dir;
    const int w = 288, h = 32;
    const std::vector<double> nits = {0, 5, 20, 50, 100, 203, 400, 1000, 4000};
    std::vector<int> pq;
    for (double n : nits) pq.push_back(limited10(pq_signal(n)));
    testkit::write_grey_patches_yuv10(dir / "pq.yuv", pq, w, h, 2);
    const std::string raw = "-f rawvideo -pix_fmt yuv420p10le -s " + std::to_string(w) + "x" +
                            std::to_string(h) + " -r 25 -i '" + dir / "pq.yuv" + "' ";
    const std::string pq_tags =
        " -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc";
    auto hevc = [&](const std::string& name, const std::string& light) {
        testkit::ffmpeg(raw + "-c:v libx265 -x265-params 'lossless=1:log-level=error:" +
                        "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)" +
                        "L(10000000,50):" + light + "'" + pq_tags + " '" + dir / name + "'");
    };
    // Mastered on a 1000 cd/m² display; the same, but its content reaching 4000.
    hevc("master1000.mp4", "max-cll=0,0");
    hevc("cll4000.mp4", "max-cll=4000,400");
    std::vector<int> hlg;
    const std::vector<double> hlg_signals = {0.1, 0.25, 0.5, 0.75, 1.0};
    for (double s : hlg_signals) hlg.push_back(limited10(s));
    testkit::write_grey_patches_yuv10(dir / "hlg.yuv", hlg, 160, h, 2);
    testkit::ffmpeg("-f rawvideo -pix_fmt yuv420p10le -s 160x" + std::to_string(h) + " -r 25 -i '" +
                    dir / "hlg.yuv" +
                    "' -c:v libvpx-vp9 -lossless 1 -profile:v 2 -color_primaries bt2020 "
                    "-color_trc arib-std-b67 -colorspace bt2020nc '" +
                    dir / "hlg.webm" + "'");

    FrameSource source;
    const cv::Mat m1000 = first_picture(dir / "master1000.mp4", &source);
    ASSERT_FALSE(m1000.empty());
    const std::vector<int> a = grey_levels(m1000, 9);
    const cv::Mat c4000 = first_picture(dir / "cll4000.mp4");
    ASSERT_FALSE(c4000.empty());
    const std::vector<int> b = grey_levels(c4000, 9);
    // Below the knee (near 300 cd/m² for a 1000 cd/m² peak) light is kept
    // as it is, relative to the reference white.
    for (size_t k = 0; k <= 5; ++k) EXPECT_NEAR(a[k], sdr_code(nits[k]), 2) << nits[k];
    // The peak reaches white; what lies beyond it is clipped there.
    EXPECT_GE(a[7], 254);
    EXPECT_GE(a[8], 254);
    EXPECT_GT(a[6], sdr_code(203) + 10);
    EXPECT_LT(a[6], a[7]);
    // A 4000 cd/m² peak (from the content light level, which wins over the
    // mastering display) leaves room above 1000 and darkens the highlights,
    // not the shadows.
    for (size_t k = 0; k <= 3; ++k) EXPECT_NEAR(b[k], a[k], 2) << nits[k];
    EXPECT_LT(b[6], a[6] - 5);
    EXPECT_LT(b[7], 250);
    EXPECT_GE(b[8], 254);
    for (size_t k = 1; k < b.size(); ++k) EXPECT_LT(b[k - 1], b[k]) << nits[k];

    // HLG: the 75 % reference white is 203 cd/m²; the signal's peak is white.
    const cv::Mat hlg_picture = first_picture(dir / "hlg.webm");
    ASSERT_FALSE(hlg_picture.empty());
    const std::vector<int> c = grey_levels(hlg_picture, 5);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(c[k], sdr_code(hlg_nits(hlg_signals[k])), 2) << hlg_signals[k];
    EXPECT_NEAR(c[3], sdr_code(203), 2);
    EXPECT_GE(c[4], 254);

    // A cell samples the tone-mapped picture at the places the SDR path
    // takes, pixel for pixel.
    cv::Mat cell(13, 37, CV_8UC3);
    ASSERT_TRUE(source.sample(37, 13, cell.data, cell.step));
    EXPECT_EQ(cv::norm(cell, testkit::sampled(m1000, 37, 13), cv::NORM_INF), 0);
}

}  // namespace
}  // namespace video
