/*
 * Checks colour reduction to an indexed frame, and the step that makes pixels unchanged since the
 * last picture transparent, on small synthetic images. decode() turns an indexed frame back into
 * BGR so that it can be measured against its source. The hold tests first quantize with an entry
 * reserved for transparency, then let hold_still_pixels edit that frame in place, and compare it
 * with a copy taken in between where the old colours are needed.
 */
#include "tools/loopforge/quantizer.h"

#include <gtest/gtest.h>

namespace loopforge {
namespace {

cv::Mat decode(const IndexedFrame& f) {
    cv::Mat m(f.height, f.width, CV_8UC3);
    for (int i = 0; i < f.width * f.height; ++i) {
        const Rgb c = f.palette.at(f.indices[i]);
        // The flat index becomes row and column: with width 48, i = 50 is row 1, column 2. OpenCV
        // keeps blue first, so the Rgb fields go in reversed.
        m.at<cv::Vec3b>(i / f.width, i % f.width) = cv::Vec3b(c.b, c.g, c.r);
    }
    return m;
}

cv::Mat gradient(int w, int h, int shift = 0) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A shift starts blue further along its ramp: with w = 40 and shift = 60, column 0
            // gives 60 * 255 / 100 = 153 instead of 0, but column 39 gives 252 against 248.
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x + shift) * 255 / (w + shift)),
                                              static_cast<uchar>(y * 255 / h),
                                              static_cast<uchar>((x + y) * 127 / (w + h)));
        }
    }
    return m;
}

TEST(Quantize, NothingToReduceIsAProblemNotAnException) {
    const auto r = quantize(cv::Mat(), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.problem().kind, platform::Problem::Kind::kBadInput);
}

TEST(Quantize, FewColoursExactlyManyColoursClosely) {
    cv::Mat flags(32, 48, CV_8UC3, cv::Scalar(200, 10, 10));
    flags(cv::Rect(0, 0, 16, 32)).setTo(cv::Scalar(0, 0, 255));
    flags(cv::Rect(32, 0, 16, 32)).setTo(cv::Scalar(250, 250, 250));
    for (bool reserve : {false, true}) {
        const IndexedFrame f = quantize(flags, reserve).value();
        EXPECT_EQ(f.width, 48);
        EXPECT_EQ(f.height, 32);
        EXPECT_EQ(cv::norm(decode(f), flags, cv::NORM_INF), 0) << reserve;
        if (reserve) {
            // A source pixel on the reserved index would show as a hole.
            EXPECT_EQ(f.transparent, static_cast<int>(f.palette.size()) - 1);
            for (auto i : f.indices) EXPECT_NE(i, f.transparent);
        } else {
            EXPECT_EQ(f.transparent, -1);
        }
    }
    // Blue differs in every column and green in every row, so this has 160 * 120 = 19200 colours,
    // far beyond 256.
    const cv::Mat smooth = gradient(160, 120);
    const IndexedFrame g = quantize(smooth, true).value();
    EXPECT_LE(g.palette.size(), 256u);
    EXPECT_GT(cv::PSNR(decode(g), smooth), 32);
}

TEST(HoldStillPixels, StillAreasBecomeTransparent) {
    const cv::Mat before = gradient(64, 48);
    cv::Mat now = before.clone();
    // Left half: still, up to the noise of a re-encoded JPEG. Right half:
    // moved, except one still pixel amid the motion.
    cv::Mat noise(48, 32, CV_8UC3);
    // The upper bound is exclusive: the noise is 0 to 3 a channel, below the tolerance of 4 passed
    // further down.
    cv::randu(noise, 0, 4);
    now(cv::Rect(0, 0, 32, 48)) += noise;
    const cv::Rect moved(32, 0, 32, 48);
    // Flipping the top bit moves every channel by exactly 128, whatever its value.
    cv::bitwise_xor(before(moved), cv::Scalar::all(128), now(moved));
    now.at<cv::Vec3b>(20, 50) = before.at<cv::Vec3b>(20, 50);

    IndexedFrame frame = quantize(now, true).value();
    const IndexedFrame plain = frame;
    hold_still_pixels(frame, now, before, 4);
    auto at = [&](const IndexedFrame& f, int x, int y) { return f.indices[y * f.width + x]; };
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Columns 30 to 33 lie around the edge between the halves and are left unchecked. The
            // lone still pixel at x = 50, y = 20 falls in the branch below, so it must be drawn,
            // not held.
            if (x < 30) {
                EXPECT_EQ(at(frame, x, y), frame.transparent) << x << "," << y;
            } else if (x >= 34) {
                // Unused entries may have gone from the palette: compare colours.
                const Rgb got = frame.palette.at(at(frame, x, y));
                const Rgb want = plain.palette.at(at(plain, x, y));
                EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << x << "," << y;
            }
        }
    }

    // What is drawn becomes the source the screen shows; held pixels keep theirs.
    cv::Mat shown = before.clone();
    record_shown(frame, now, shown);
    EXPECT_EQ(shown.at<cv::Vec3b>(5, 5), before.at<cv::Vec3b>(5, 5));
    EXPECT_EQ(shown.at<cv::Vec3b>(5, 60), now.at<cv::Vec3b>(5, 60));
}

TEST(HoldStillPixels, AllStillLeavesOnlyTheTransparentEntry) {
    const cv::Mat now = gradient(40, 30);
    IndexedFrame frame = quantize(now, true).value();
    hold_still_pixels(frame, now, now, 4);
    ASSERT_EQ(frame.palette.size(), 1u);
    EXPECT_EQ(frame.transparent, 0);
    for (auto i : frame.indices) EXPECT_EQ(i, 0);
}

TEST(HoldStillPixels, NothingStillDropsTransparency) {
    const cv::Mat now = gradient(40, 30);
    const cv::Mat before = gradient(40, 30, 60);
    IndexedFrame frame = quantize(now, true).value();
    const IndexedFrame plain = frame;
    hold_still_pixels(frame, now, before, 4);
    EXPECT_EQ(frame.transparent, -1);
    // The reserved entry was the last one, so dropping it shifts no other index.
    EXPECT_EQ(frame.palette.size(), plain.palette.size() - 1);
    EXPECT_EQ(frame.indices, plain.indices);
}

}  // namespace
}  // namespace loopforge
