/*
 * Checks the blank flag, the detail measure and the choice among candidates, first apart and then
 * chained. The pictures are made in code: scene() gives one full of detail, which scaled() fades
 * or brightens and blurred() softens, while card() gives flat ones. The last test sends such
 * pictures through score_picture() and hands the scores to choose_candidate() in time order.
 */
#include "engine/frame_score.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

namespace {

// A cell-size picture with detail everywhere: shapes over a gradient, grain.
cv::Mat scene(int w = 160, int h = 90) {
    // cv::Mat takes rows before columns. At the default size blue runs from 40 to 199 and red from
    // 200 down to 111; a width above 216 would wrap the blue byte.
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uint8_t>(40 + x), 90, static_cast<uint8_t>(200 - y));
    // The fixed seed repeats the same shapes on every run, so the expected results do not vary.
    std::mt19937 rng(7);
    for (int i = 0; i < 25; ++i)
        cv::circle(m, {static_cast<int>(rng() % w), static_cast<int>(rng() % h)},
                   3 + static_cast<int>(rng() % 12),
                   cv::Scalar(rng() % 256, rng() % 256, rng() % 256), cv::FILLED);
    for (int i = 0; i < 6; ++i)
        cv::line(m, {static_cast<int>(rng() % w), 0}, {static_cast<int>(rng() % w), h - 1},
                 cv::Scalar(255, 255, 255), 1);
    return m;
}

cv::Mat scaled(const cv::Mat& m, double k, double add = 0) {
    cv::Mat out;
    // Depth -1 keeps the 8-bit type that score_picture() insists on. Results are rounded and
    // clipped: white with k 0.1 and add 235 comes to 260.5 and is stored as 255.
    m.convertTo(out, -1, k, add);
    return out;
}

cv::Mat blurred(const cv::Mat& m, double sigma) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(0, 0), sigma);
    return out;
}

cv::Mat card(cv::Scalar colour, const char* text = nullptr) {
    // Of these 14400 pixels at most 720 (5%) may lie more than 12 levels from the median if the
    // card is to count as one tone, so the text must stay small.
    cv::Mat m(90, 160, CV_8UC3, colour);
    if (text)
        cv::putText(m, text, {30, 50}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 255));
    return m;
}

TEST(ScorePicture, BlankPicturesAndPicturesWithContent) {
    const cv::Mat s = scene();
    struct Case {
        std::string what;
        cv::Mat picture;
        bool blank;
    } cases[] = {
        {"a scene", s, false},
        {"a scene half faded", scaled(s, 0.5), false},
        {"a scene nearly faded to black", scaled(s, 0.08), true},
        {"black", scaled(s, 0), true},
        {"a dark scene with detail", scaled(s, 0.3, 10), false},
        {"a scene nearly flashed to white", scaled(s, 0.1, 235), true},
        {"white", card(cv::Scalar(255, 255, 255)), true},
        {"a plain grey card", card(cv::Scalar(128, 128, 128)), true},
        {"a title card: one colour and a line of text", card(cv::Scalar(120, 40, 20), "THE END"),
         true},
        {"a scene out of focus", blurred(s, 3), false},
        {"nothing", cv::Mat(), true},
        {"a picture of one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(90, 120, 200)), true},
        {"a grey picture", cv::Mat(90, 160, CV_8UC1, cv::Scalar(128)), true},
    };
    // The empty and the single-channel picture get the default score without being measured. The
    // single pixel is measured, and all of it lies at the median.
    for (const auto& c : cases) EXPECT_EQ(score_picture(c.picture).blank, c.blank) << c.what;
}

TEST(ScorePicture, DetailFallsAsAPictureBlurs) {
    const cv::Mat s = scene();
    double previous = score_picture(s).detail;
    EXPECT_GT(previous, 0);
    for (double sigma : {0.8, 1.5, 3.0, 6.0}) {
        // Each blur starts from the sharp scene, not from the previous result.
        const double d = score_picture(blurred(s, sigma)).detail;
        EXPECT_LT(d, previous) << sigma;
        previous = d;
    }
    EXPECT_EQ(score_picture(card(cv::Scalar(128, 128, 128))).detail, 0);
}

TEST(ChooseCandidate, MostDetailedNonBlankEarliestOnTies) {
    // The blank picture has more detail than the sharp one, 900 against 400, so choosing by detail
    // alone would fail the mixed cases.
    const FrameScore blank_sharp{900, true}, blank_dull{5, true};
    const FrameScore sharp{400, false}, dull{50, false};
    struct Case {
        std::vector<FrameScore> scores;
        int chosen;
    } cases[] = {
        {{}, -1},
        {{dull}, 0},
        {{blank_dull}, 0},
        {{blank_sharp, dull, sharp}, 2},
        {{sharp, blank_sharp}, 0},
        {{blank_sharp, blank_sharp, dull}, 2},
        {{dull, sharp, sharp}, 1},
        {{sharp, dull, sharp}, 0},
        {{blank_dull, blank_sharp, blank_sharp}, 1},
        {{blank_dull, blank_dull}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& s : c.scores) {
            if (s.blank) shown += 'B';
            shown += std::to_string(s.detail);
            shown += ' ';
        }
        EXPECT_EQ(choose_candidate(c.scores), c.chosen) << shown;
    }
}

TEST(ChooseCandidate, SkipsAFadeAndABlurredStretch) {
    const cv::Mat s = scene();
    // Five candidates of a cell: the shot fades out, a soft frame, the next
    // shot sharp, then a blurred pan.
    const std::vector<cv::Mat> candidates = {scaled(s, 0.05), scaled(s, 0), blurred(s, 2.5), s,
                                             blurred(s, 4)};
    std::vector<FrameScore> scores;
    for (const auto& c : candidates) scores.push_back(score_picture(c));
    EXPECT_EQ(choose_candidate(scores), 3);

    // Only the fade and black: the trace of the picture beats plain black.
    scores.resize(2);
    EXPECT_EQ(choose_candidate(scores), 0);
}

}  // namespace
