/*
 * Checks encode_picture byte for byte against cv::imencode on generated pictures, and checks that
 * both throw for an unknown extension. The pictures come from fixed seeds, so a mismatch can be
 * repeated.
 */
#include "tools/common/picture_encode.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace tools {
namespace {

// Noise, smooth gradients, flat areas and text, as sheets hold them.
cv::Mat sample(int width, int height, unsigned seed) {
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(seed);
    // Noise goes in first and the later steps paint over parts of it. With height 1, height / 2 is
    // 0, so no gradient row is drawn.
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / width, y * 255 / height, 128);
    cv::rectangle(m, cv::Rect(0, 0, width / 3, height / 3), cv::Scalar(100, 100, 255), cv::FILLED);
    cv::putText(m, "00:12:34", cv::Point(2, height - 3), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(255, 255, 0));
    return m;
}

TEST(EncodePicture, WritesTheBytesImencodeWrites) {
    // The crop taken from this shares its memory: its rows hold 303 bytes but start 1929 bytes
    // apart, which catches an encoder that ignores the row step.
    const cv::Mat big = sample(643, 367, 7);
    const cv::Mat pictures[] = {sample(1, 1, 1),
                                sample(7, 5, 2),
                                sample(64, 48, 3),
                                sample(320, 181, 4),
                                big,
                                big(cv::Rect(5, 3, 101, 77))};  // rows not contiguous
    // The upper-case forms test the case folding; the last three extensions take the path through
    // the loaded module.
    for (const char* ext : {".jpg", ".jpeg", ".JPG", ".png", ".PNG", ".bmp", ".tif", ".webp"}) {
        for (const cv::Mat& picture : pictures) {
            std::vector<uchar> ours, theirs;
            ASSERT_TRUE(encode_picture(ext, picture, ours)) << ext;
            ASSERT_TRUE(cv::imencode(ext, picture, theirs)) << ext;
            EXPECT_EQ(ours, theirs) << ext << " " << picture.cols << "x" << picture.rows;
        }
    }
}

TEST(EncodePicture, AnExtensionWithoutAFormatFailsAsImencodeDoes) {
    const cv::Mat picture = sample(16, 16, 5);
    std::vector<uchar> bytes;
    // No built-in encoder matches, so the exception comes from the loaded imencode and passes
    // through encode_picture unchanged.
    EXPECT_THROW(encode_picture(".nothing", picture, bytes), cv::Exception);
    EXPECT_THROW(cv::imencode(".nothing", picture, bytes), cv::Exception);
}

}  // namespace
}  // namespace tools
