/*
 * Compares read_still with OpenCV's imread, which serves as the reference, so no expected pictures
 * are stored. Small pictures go to a temporary directory, written by imwrite, or by libpng and
 * libjpeg for variants that imwrite does not make, and some are then altered byte by byte. The
 * first test demands native decoding with equal pixels. The second covers files that must come
 * back as other or failed, and follows the former into codec_module_read.
 */
#include "tools/loopforge/still_reader.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace loopforge {
namespace {

// Colours, sharp edges and an odd width (row padding in BMP, partial MCUs
// in JPEG): catches swapped channels, flipped rows and shifted pixels.
cv::Mat still_sample(int channels, int depth = CV_8U) {
    cv::Mat m(29, 41, CV_MAKETYPE(depth, channels));
    // 257 stretches 0..255 over the whole 16-bit range by repeating the byte: 16 becomes 4112, or
    // 0x1010.
    const double scale = depth == CV_16U ? 257.0 : 1.0;
    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                // At x = 21, y = 1, channel 0 gets 126 + 3 + 90 = 219 and channel 1 gets 126 + 6 +
                // 90 + 50 = 272, which wraps to 16. The channels differ in slope and offset, so a
                // swap shows.
                const int v = (x * 6 + y * 3 * (c + 1) + (x > 20 ? 90 : 0) + c * 50) % 256;
                if (depth == CV_16U)
                    m.ptr<uint16_t>(y)[x * channels + c] = static_cast<uint16_t>(v * scale + c);
                else
                    m.ptr<uchar>(y)[x * channels + c] = static_cast<uchar>(v);
            }
        }
    }
    return m;
}

std::vector<unsigned char> still_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_still_bytes(const std::string& path, const std::vector<unsigned char>& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A PNG of 41 x 29 written by libpng with what imwrite cannot make:
// palettes, transparency, low bit depths, interlacing.
void write_png(const std::string& path, int type, int depth, bool interlaced, bool trns = false) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT leaves this helper but not the test, which then stops at the empty picture that
    // imread gives.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    const int w = 41, h = 29;
    png_set_IHDR(png, info, w, h, depth, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(256);
    for (int i = 0; i < 256; ++i)
        palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                      static_cast<png_byte>(i * 7)};
    std::vector<png_byte> alpha(256, 128);
    // The palette has as many entries as the depth can address, 16 at 4 bits. With trns each is
    // half transparent, which a decoder that blends alpha would show.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 1 << depth);
    if (trns) png_set_tRNS(png, info, alpha.data(), 1 << depth, nullptr);
    png_write_info(png, info);
    // The palette type has the colour bit set too, yet stores one index per pixel, hence the
    // exception.
    const int samples = (type & PNG_COLOR_MASK_COLOR) && type != PNG_COLOR_TYPE_PALETTE ? 3 : 1;
    const int all = samples + ((type & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
    // Samples are packed and the row is rounded up to whole bytes: 41 pixels take (41 * 1 * 4 + 7)
    // / 8 = 21 bytes at 4 bits and 6 bytes at 1 bit.
    const std::size_t row_bytes = (static_cast<std::size_t>(w) * all * depth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(row_bytes));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < h; ++y) {
        for (std::size_t i = 0; i < row_bytes; ++i)
            rows[y][i] = static_cast<png_byte>(i * 37 + y * 11 + (i > row_bytes / 2 ? 100 : 0));
        pointers.push_back(rows[y].data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// A JPEG written by libjpeg: four-component pictures and Exif blocks,
// which imwrite does not make.
void write_jpeg(const std::string& path, int components, J_COLOR_SPACE in, J_COLOR_SPACE stored,
                const std::vector<unsigned char>& app1 = {}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = 41;
    info.image_height = 29;
    info.input_components = components;
    info.in_color_space = in;
    // The defaults depend on in_color_space, so that must be set first. They also choose a stored
    // colour space, which the next call overrides.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, stored);
    jpeg_start_compress(&info, TRUE);
    // libjpeg takes extra markers between the start and the first scanline, so the block can go
    // nowhere else.
    if (!app1.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    const cv::Mat m = still_sample(components);
    for (int y = 0; y < m.rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(m.ptr<uchar>(y));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(f);
}

// An Exif block (little endian) whose first directory holds the orientation.
std::vector<unsigned char> exif(int orientation) {
    // After six bytes of signature come II and 42, the directory offset 8, a count of 1, one
    // 12-byte entry (tag 0x0112, type 3, count 1, the value) and a zero offset that ends the
    // chain. That is 32 bytes, 26 of them from II on, so upright finds room for exactly one entry.
    return {'E', 'x',  'i', 'f', 0,
            0,   'I',  'I', 42,  0,
            8,   0,    0,   0,   1,
            0,   0x12, 1,   3,   0,
            1,   0,    0,   0,   static_cast<unsigned char>(orientation),
            0,   0,    0,   0,   0,
            0,   0};
}

// The 24-bit BMP that imwrite makes, rows turned top down (negative height).
void top_down(const std::string& from, const std::string& to) {
    std::vector<unsigned char> b = still_bytes(from);
    const int h = b[22] | b[23] << 8, pitch = (41 * 3 + 3) / 4 * 4, offset = b[10];
    std::vector<unsigned char> out(b.begin(), b.begin() + offset);
    for (int y = h - 1; y >= 0; --y)
        out.insert(out.end(), b.begin() + offset + y * pitch, b.begin() + offset + (y + 1) * pitch);
    // -29 becomes 0xFFFFFFE3, stored low byte first as E3 FF FF FF, which read_bmp takes as top
    // down.
    const uint32_t negative = static_cast<uint32_t>(-h);
    for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<unsigned char>(negative >> (8 * i));
    put_still_bytes(to, out);
}

// The same 24-bit BMP as 32 bits per pixel, a varying fourth byte.
void as_32_bits(const std::string& from, const std::string& to) {
    std::vector<unsigned char> b = still_bytes(from);
    const int h = b[22] | b[23] << 8, pitch = (41 * 3 + 3) / 4 * 4, offset = b[10];
    std::vector<unsigned char> out(b.begin(), b.begin() + offset);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 41; ++x) {
            const auto* p = &b[offset + y * pitch + x * 3];
            // No padding is needed, as 41 * 4 = 164 is a multiple of four. The fourth byte runs
            // from 0 to 200, so a decoder that used it would give other pixels.
            out.insert(out.end(), {p[0], p[1], p[2], static_cast<unsigned char>(x * 5)});
        }
    }
    out[28] = 32;
    put_still_bytes(to, out);
}

TEST(ReadStill, SamePixelsAsOpenCvsCodecs) {
    testkit::TempDir dir;
    const auto d = [&](const char* name) { return std::string(dir / name); };
    ASSERT_TRUE(cv::imwrite(d("colour.jpg"), still_sample(3)));
    ASSERT_TRUE(cv::imwrite(d("grey.jpg"), still_sample(1)));
    ASSERT_TRUE(
        cv::imwrite(d("progressive.jpg"), still_sample(3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    write_jpeg(d("cmyk.jpg"), 4, JCS_CMYK, JCS_CMYK);
    write_jpeg(d("ycck.jpg"), 4, JCS_CMYK, JCS_YCCK);
    write_jpeg(d("rgb-stored.jpg"), 3, JCS_RGB, JCS_RGB);
    // Orientation 1 leaves the picture as stored, so upright must accept the block and keep the
    // file native.
    write_jpeg(d("exif-upright.jpg"), 3, JCS_RGB, JCS_YCbCr, exif(1));
    ASSERT_TRUE(cv::imwrite(d("colour.png"), still_sample(3)));
    ASSERT_TRUE(cv::imwrite(d("grey.png"), still_sample(1)));
    ASSERT_TRUE(cv::imwrite(d("alpha.png"), still_sample(4)));
    ASSERT_TRUE(cv::imwrite(d("deep.png"), still_sample(3, CV_16U)));
    ASSERT_TRUE(cv::imwrite(d("deep-grey.png"), still_sample(1, CV_16U)));
    ASSERT_TRUE(cv::imwrite(d("deep-alpha.png"), still_sample(4, CV_16U)));
    write_png(d("palette.png"), PNG_COLOR_TYPE_PALETTE, 8, false);
    write_png(d("palette-4-trns.png"), PNG_COLOR_TYPE_PALETTE, 4, false, true);
    write_png(d("bits-1.png"), PNG_COLOR_TYPE_GRAY, 1, false);
    write_png(d("bits-2.png"), PNG_COLOR_TYPE_GRAY, 2, true);
    write_png(d("grey-alpha.png"), PNG_COLOR_TYPE_GRAY_ALPHA, 8, false);
    write_png(d("interlaced.png"), PNG_COLOR_TYPE_RGB, 8, true);
    write_png(d("interlaced-deep-alpha.png"), PNG_COLOR_TYPE_RGB_ALPHA, 16, true);
    ASSERT_TRUE(cv::imwrite(d("colour.bmp"), still_sample(3)));
    ASSERT_TRUE(cv::imwrite(d("grey.bmp"), still_sample(1)));  // 8 bits, grey palette
    top_down(d("colour.bmp"), d("top-down.bmp"));
    as_32_bits(d("colour.bmp"), d("bits-32.bmp"));
    // Named by the wrong extension: the content decides, as in imread.
    ASSERT_TRUE(cv::imwrite(d("png-inside.jpg"), still_sample(3)));
    for (const char* name :
         {"colour.jpg",     "grey.jpg",       "progressive.jpg",    "cmyk.jpg",
          "ycck.jpg",       "rgb-stored.jpg", "exif-upright.jpg",   "colour.png",
          "grey.png",       "alpha.png",      "deep.png",           "deep-grey.png",
          "deep-alpha.png", "palette.png",    "palette-4-trns.png", "bits-1.png",
          "bits-2.png",     "grey-alpha.png", "interlaced.png",     "interlaced-deep-alpha.png",
          "colour.bmp",     "grey.bmp",       "top-down.bmp",       "bits-32.bmp",
          "png-inside.jpg"}) {
        const cv::Mat expected = cv::imread(d(name), cv::IMREAD_COLOR);
        ASSERT_FALSE(expected.empty()) << name;
        cv::Mat got;
        // Checked before the pixels: with other, the native decoder would not have been tested at
        // all.
        ASSERT_EQ(read_still(d(name), got), Still::decoded) << name;
        ASSERT_EQ(got.type(), CV_8UC3) << name;
        ASSERT_EQ(got.size(), expected.size()) << name;
        // The largest difference in any channel must be 0. cv::norm needs equal types and sizes,
        // hence the assertions before it.
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0) << name;
    }
}

// What the native decoders do not cover goes to the codec module, which then
// decodes it as before; a file no decoder reads gives nothing either way.
TEST(ReadStill, LeavesRarerFilesToTheCodecModule) {
    testkit::TempDir dir;
    const auto d = [&](const char* name) { return std::string(dir / name); };
    // Orientation 6 asks for a quarter turn, which upright refuses.
    write_jpeg(d("turned.jpg"), 3, JCS_RGB, JCS_YCbCr, exif(6));
    ASSERT_TRUE(cv::imwrite(d("whole.png"), still_sample(3)));
    ASSERT_TRUE(cv::imwrite(d("t.tiff"), still_sample(3)));
    // imwrite picks the format from the extension, so the TIFF is written under its own and
    // renamed. Its first bytes match no signature in read_still.
    std::rename(d("t.tiff").c_str(), d("tiff-inside.png").c_str());
    ASSERT_TRUE(cv::imwrite(d("rle.bmp"), still_sample(3)));
    {
        std::vector<unsigned char> b = still_bytes(d("rle.bmp"));
        // Byte 30 is the low byte of the compression field. The rest stays a plain 24-bit BMP, so
        // this value alone makes read_bmp give other.
        b[30] = 3;  // bit fields: not read natively
        put_still_bytes(d("fields.bmp"), b);
    }
    for (const char* name : {"turned.jpg", "tiff-inside.png", "fields.bmp"}) {
        cv::Mat got;
        EXPECT_EQ(read_still(d(name), got), Still::other) << name;
        ASSERT_TRUE(codec_module_read(d(name), got)) << name;
        const cv::Mat expected = cv::imread(d(name), cv::IMREAD_COLOR);
        ASSERT_EQ(got.size(), expected.size()) << name;
        if (!expected.empty()) {
            EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0) << name;
        }
    }
    // Turned by the module, as imread turns it.
    cv::Mat turned;
    ASSERT_TRUE(codec_module_read(d("turned.jpg"), turned));
    // cv::Size is width, then height: the stored 41 x 29 picture comes back with its sides
    // swapped.
    EXPECT_EQ(turned.size(), cv::Size(29, 41));

    std::vector<unsigned char> png = still_bytes(d("whole.png"));
    // Half the file keeps the signature and header but loses the end of the image data, so libpng
    // fails while reading on.
    png.resize(png.size() / 2);
    put_still_bytes(d("cut.png"), png);
    std::vector<unsigned char> jpeg = still_bytes(d("turned.jpg"));
    // 40 bytes end inside the Exif marker: 2 for the start of image, 18 for JFIF, 4 for the
    // marker's head and 16 of its 32 data bytes. No frame follows, so jpeg_read_header fails while
    // rows_done is still false.
    jpeg.resize(40);
    put_still_bytes(d("cut.jpg"), jpeg);
    for (const char* name : {"cut.png", "cut.jpg"}) {
        cv::Mat got;
        EXPECT_EQ(read_still(d(name), got), Still::failed) << name;
        EXPECT_TRUE(cv::imread(d(name), cv::IMREAD_COLOR).empty()) << name;
    }
}

}  // namespace
}  // namespace loopforge
