/*
 * Checks the path from a file name to a decoder and on to a BGR bitmap. The extension and decoder
 * tests are plain string tables that touch no file. The ReadBitmap tests put files in a temporary
 * directory, call read_bitmap and look at the pixels, at the bitmap left alone or at the Failure
 * text.
 */
#include "tools/loopforge/picture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "testkit/testkit.h"
#include "tools/loopforge/failure.h"

namespace loopforge {
namespace {

// A trailing space stays in the result, which is why "a.jpg " selects no decoder in the next test.
TEST(GetExtension, FromLastDotToEnd) {
    const struct {
        const char* path;
        const char* ext;
    } cases[] = {
        {"a.jpg", ".jpg"},
        {"dir/a.b.PNG", ".PNG"},
        {"clip.old/frame", ".old/frame"},  // the scan does not stop at a separator
        {"frame", ""},
        {"", ""},
        {"a.", "."},
        {".hidden", ".hidden"},
        {"a.jpg ", ".jpg "},
    };
    for (const auto& c : cases) EXPECT_EQ(get_extension(c.path), c.ext) << c.path;
}

// The whole extension must match: "dir.png/frame" yields ".png/frame", so a dot in a folder name
// selects nothing.
TEST(DecoderFor, ExtensionChoosesDecoder) {
    const struct {
        const char* path;
        Decoder decoder;
    } cases[] = {
        {"a.png", Decoder::png},      {"a.PNG", Decoder::png},
        {"a.Png", Decoder::png},      {"a.jpg", Decoder::jpeg},
        {"a.JPG", Decoder::jpeg},     {"a.jpeg", Decoder::jpeg},
        {"a.JPEG", Decoder::jpeg},    {"a.gif", Decoder::gif},
        {"a.GiF", Decoder::gif},      {"a.bmp", Decoder::bmp},
        {"a.BMP", Decoder::bmp},      {"a.jpg ", Decoder::none},
        {"a.tif", Decoder::none},     {"clip.old/frame", Decoder::none},
        {"frame", Decoder::none},     {"", Decoder::none},
        {"a.png.txt", Decoder::none}, {"dir.png/frame", Decoder::none},
        {"a.webp", Decoder::webp},    {"a.WebP", Decoder::webp},
        {"a.web", Decoder::none},     {"a.webp ", Decoder::none},
    };
    for (const auto& c : cases) EXPECT_EQ(decoder_for(c.path), c.decoder) << c.path;
}

// Smooth colours with a few sharp edges: survives JPEG closely, catches
// swapped channels and rows.
cv::Mat sample(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Blue climbs with x, green with y, and red jumps at mid-width. At w = 40 the last
            // column gives 39 * 255 / 40 = 248, so the value fits a uchar.
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 255 / w), static_cast<uchar>(y * 255 / h),
                          x < w / 2 ? 40 : 220);
        }
    }
    return m;
}

TEST(ReadBitmap, DecodesEachFormatAsBgr) {
    testkit::TempDir dir;
    // Unequal sides, so swapped width and height would fail the size check.
    const cv::Mat picture = sample(40, 30);
    for (const char* name : {"p.png", "p.BMP", "p.jpg", "p.JPEG", "p.webp", "p.WebP"}) {
        ASSERT_TRUE(cv::imwrite(dir / name, picture)) << name;
        cv::Mat bitmap;
        ASSERT_TRUE(read_bitmap(bitmap, dir / name)) << name;
        ASSERT_EQ(bitmap.type(), CV_8UC3) << name;
        ASSERT_EQ(bitmap.size(), picture.size()) << name;
        // JPEG loses detail, so pixels are compared by closeness: 30 dB is a root mean square
        // error of about 8 in 255.
        EXPECT_GT(cv::PSNR(bitmap, picture), 30) << name;
    }
    // A grey PNG still comes as three channels.
    cv::Mat grey(10, 12, CV_8UC1, cv::Scalar(77));
    ASSERT_TRUE(cv::imwrite(dir / "g.png", grey));
    cv::Mat bitmap;
    ASSERT_TRUE(read_bitmap(bitmap, dir / "g.png"));
    EXPECT_EQ(bitmap.type(), CV_8UC3);
    EXPECT_EQ(bitmap.at<cv::Vec3b>(5, 5), cv::Vec3b(77, 77, 77));
}

TEST(ReadBitmap, UnknownExtensionLeavesBitmapAlone) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "p.png", sample(8, 8)));
    // The copy holds a valid PNG, so only its name can cause the refusal.
    std::filesystem::copy_file(dir / "p.png", dir / "p.tif");
    cv::Mat bitmap(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    // Shares the pixel buffer and keeps it alive, so a bitmap given new storage could not land on
    // the same address.
    const cv::Mat before = bitmap;
    EXPECT_FALSE(read_bitmap(bitmap, dir / "p.tif"));
    // False rather than a Failure, because the extension is checked before the file is looked for.
    EXPECT_FALSE(read_bitmap(bitmap, dir / "missing.txt"));
    EXPECT_EQ(bitmap.data, before.data);
    EXPECT_EQ(bitmap.size(), cv::Size(3, 3));
}

TEST(ReadBitmap, MissingOrBrokenPictureFails) {
    testkit::TempDir dir;
    // These 20 bytes are fewer than the 24 that the PNG size check reads, so the decoder is left
    // to reject the file.
    std::ofstream(dir / "broken.png", std::ios::binary) << "not a picture at all";
    std::ofstream(dir / "broken.gif", std::ios::binary) << "GIF89a\x10";
    std::filesystem::create_directory(dir / "folder.jpg");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir / "missing.png", "Picture not found: " + (dir / "missing.png")},
        {dir / "folder.jpg", "Picture not found: " + (dir / "folder.jpg")},
        {dir / "broken.png", "Can't decode picture: " + (dir / "broken.png")},
        {dir / "broken.gif", "Can't decode picture: " + (dir / "broken.gif")},
    };
    for (const auto& c : cases) {
        cv::Mat bitmap;
        try {
            read_bitmap(bitmap, c.path);
            ADD_FAILURE() << "no failure for " << c.path;
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace loopforge
