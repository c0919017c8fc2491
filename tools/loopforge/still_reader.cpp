/*
 * Picks a decoder by the first bytes of a file and turns common JPEG, PNG and BMP pictures into
 * 8-bit BGR bitmaps. JPEG and PNG files are opened again through stdio for their libraries, while
 * a BMP is read whole into memory and parsed there. Each decoder fills a picture of its own and
 * hands it over on success, so the caller's bitmap stays as it was for failed and other. After
 * other, read_bitmap goes on to the codec module, whose imread is looked up once and kept.
 */
#include "tools/loopforge/still_reader.h"

#include <dlfcn.h>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/imgcodecs.hpp>  // the flag only: the module is loaded at run time
#include <vector>

#include "tools/loopforge/picture.h"

namespace loopforge {
namespace {

uint32_t get16(const unsigned char* p, bool big) {
    return big ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
}
uint32_t get32(const unsigned char* p, bool big) {
    return big ? get16(p, true) << 16 | get16(p + 2, true)
               : get16(p + 2, false) << 16 | get16(p, false);
}

// Sizes the codec module would check itself (and refuse or allocate): left to it.
bool plain_size(long long w, long long h) {
    // The sides are bounded before they are multiplied. 16384 x 16384 is exactly kMaxPixels and
    // passes; 20000 x 15000 makes 300,000,000, over the 268,435,456 allowed, and goes to the
    // module.
    return w > 0 && h > 0 && w <= (1 << 20) && h <= (1 << 20) && w * h <= kMaxPixels;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// --- JPEG ---

struct JpegError {
    // Must stay the first member: libjpeg holds the address of pub alone, and jpeg_failed casts it
    // back to the whole JpegError.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Stands in for libjpeg's default handler, which would print the message and exit the process.
// libjpeg expects no return from it, so it jumps to the setjmp in read_jpeg.
[[noreturn]] void jpeg_failed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// True when the first APP1 marker, the one imread takes its Exif data from,
// leaves the picture as stored: no marker, or an Exif block read cleanly whose
// orientation is absent or not a turn or flip (2 to 8).
bool upright(jpeg_saved_marker_ptr marker) {
    while (marker && marker->marker != JPEG_APP0 + 1) marker = marker->next;
    if (!marker) return true;
    const unsigned char* d = marker->data;
    const std::size_t n = marker->data_length;
    // Six bytes of signature and eight of TIFF header must be there before they are read. An APP1
    // of another kind, such as XMP, also ends here.
    if (n < 14 || std::memcmp(d, "Exif\0\0", 6) != 0) return false;
    const unsigned char* t = d + 6;
    const std::size_t m = n - 6;
    const bool big = t[0] == 'M';
    if (!(t[0] == t[1] && (t[0] == 'M' || t[0] == 'I')) || get16(t + 2, big) != 42) return false;
    const std::size_t ifd = get32(t + 4, big);
    if (ifd > m || m - ifd < 2) return false;
    const std::size_t count = get16(t + ifd, big);
    // Entries take 12 bytes each after the 2-byte count. With m = 26, ifd = 8 and count = 1, (26 -
    // 8 - 2) / 12 = 1, so the entry fits; a count too large is refused before the loop could read
    // past the block.
    if ((m - ifd - 2) / 12 < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = t + ifd + 2 + 12 * i;
        if (get16(e, big) != 0x0112) continue;
        if (get16(e + 2, big) != 3) return false;  // not a SHORT
        const uint32_t turn = get16(e + 8, big);
        return turn < 2 || turn > 8;
    }
    return true;
}

// As imread: colour output (BGR) but for four components, which come as
// CMYK and are turned to BGR by OpenCV's own formula.
Still read_jpeg(const std::string& path, cv::Mat& bitmap) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return Still::failed;
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = jpeg_failed;
    // Volatile: read after the jump back.
    volatile bool rows_done = false;
    cv::Mat picture;
    std::vector<unsigned char> cmyk;
    // Fatal libjpeg errors land here. Once all rows are in, the error can only come from finishing
    // the file, and the complete picture is kept.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        if (!rows_done) return Still::failed;
        bitmap = picture;
        return Still::decoded;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file.get());
    // Has to come before the header is read, or marker_list would stay empty and a turned picture
    // would pass as upright.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = 1;
    jpeg_calc_output_dimensions(&info);
    // jpeg_read_header stops at the first scan, so tables defined ahead of it are known by now. A
    // stream that brings none of them is left to the module.
    const bool no_tables = !info.ac_huff_tbl_ptrs[0] && !info.ac_huff_tbl_ptrs[1] &&
                           !info.dc_huff_tbl_ptrs[0] && !info.dc_huff_tbl_ptrs[1];
    if (no_tables || !upright(info.marker_list) ||
        !plain_size(info.output_width, info.output_height)) {
        jpeg_destroy_decompress(&info);
        return Still::other;
    }
    const bool four = info.num_components == 4;
    info.out_color_space = four ? JCS_CMYK : JCS_EXT_BGR;
    info.out_color_components = four ? 4 : 3;
    jpeg_start_decompress(&info);
    picture.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width),
                   CV_8UC3);
    cmyk.resize(four ? static_cast<std::size_t>(picture.cols) * 4 : 0);
    for (int y = 0; y < picture.rows; ++y) {
        uchar* out = picture.ptr<uchar>(y);
        JSAMPROW line = four ? cmyk.data() : out;
        jpeg_read_scanlines(&info, &line, 1);
        if (!four) continue;
        for (int x = 0; x < picture.cols; ++x) {
            const int c = cmyk[4 * x], m = cmyk[4 * x + 1], yy = cmyk[4 * x + 2],
                      k = cmyk[4 * x + 3];
            // With k = 200, c = 255 gives 200, c = 127 gives 200 - (128 * 200 >> 8) = 100, and c =
            // 0 gives 200 - 199 = 1. The part taken off is at most k, so no result is negative.
            out[3 * x + 2] = static_cast<uchar>(k - ((255 - c) * k >> 8));
            out[3 * x + 1] = static_cast<uchar>(k - ((255 - m) * k >> 8));
            out[3 * x] = static_cast<uchar>(k - ((255 - yy) * k >> 8));
        }
    }
    rows_done = true;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    bitmap = picture;
    return Still::decoded;
}

// --- PNG ---

// Alpha dropped (not blended), 16 bits cut to 8, palettes and grey expanded,
// interlacing undone: imread's settings for a colour bitmap. A picture with
// Exif data is left to the module, which may turn it.
Still read_png(const std::string& path, cv::Mat& bitmap) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return Still::failed;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return Still::failed;
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    cv::Mat picture;
    std::vector<png_bytep> rows;
    // A null info or end is caught before setjmp runs. Later libpng errors return here too, and
    // unlike in read_jpeg the picture is then dropped even if its rows were all read.
    if (!info || !end || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, &end);
        return Still::failed;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &type, nullptr, nullptr, nullptr);
    if (!plain_size(w, h) || png_get_valid(png, info, PNG_INFO_eXIf)) {
        png_destroy_read_struct(&png, &info, &end);
        return Still::other;
    }
    picture.create(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
    if (depth == 16) png_set_strip_16(png);
    // Together the transforms must leave three 8-bit samples per pixel, as CV_8UC3 rows have; a
    // fourth would run past the end of a row.
    png_set_strip_alpha(png);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((type & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (type & PNG_COLOR_MASK_COLOR)
        png_set_bgr(png);
    else
        png_set_gray_to_rgb(png);
    // Must precede png_read_update_info. The passes revisit rows, which is why png_read_image gets
    // pointers to all of them at once.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = picture.ptr<uchar>(static_cast<int>(y));
    png_read_image(png, rows.data());
    png_read_end(png, end);
    // An eXIf chunk may also follow the image data; it then shows up in end, not in info.
    const bool exif = png_get_valid(png, end, PNG_INFO_eXIf) != 0;
    png_destroy_read_struct(&png, &info, &end);
    if (exif) return Still::other;
    bitmap = picture;
    return Still::decoded;
}

// --- BMP ---

// Uncompressed 8 bits (a full palette), 24 and 32 bits (alpha dropped), rows
// bottom up or top down. Other kinds, and files shorter than their pixels,
// are left to the module.
Still read_bmp(const std::vector<unsigned char>& b, cv::Mat& bitmap) {
    if (b.size() < 54) return Still::other;
    const uint32_t offset = get32(&b[10], false), header = get32(&b[14], false);
    const auto w = static_cast<int32_t>(get32(&b[18], false));
    const auto stored_h = static_cast<int32_t>(get32(&b[22], false));
    const uint32_t bits = get16(&b[28], false), compression = get32(&b[30], false);
    const uint32_t colours = get32(&b[46], false);
    if (header < 40 || header > b.size() - 14 || compression != 0 ||
        (bits != 8 && bits != 24 && bits != 32) || stored_h == INT32_MIN || w <= 0 || stored_h == 0)
        return Still::other;
    const int h = stored_h < 0 ? -stored_h : stored_h;
    if (!plain_size(w, h)) return Still::other;
    // Rows are padded to 4 bytes: 41 pixels of 24 bits are 984 bits, and (984 + 31) / 32 * 4 = 124
    // bytes, of which 123 hold pixels.
    const std::size_t pitch = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
    if (offset > b.size() || (b.size() - offset) / pitch < static_cast<std::size_t>(h))
        return Still::other;
    const unsigned char* palette = &b[14 + header];
    // Any byte can be an index, so all 256 entries of 4 bytes must be present; a colour count of 0
    // means the full 256.
    if (bits == 8 && ((colours != 0 && colours != 256) || b.size() - 14 - header < 1024))
        return Still::other;
    cv::Mat picture(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        const unsigned char* in = &b[offset + pitch * static_cast<std::size_t>(y)];
        // A positive height means bottom row first: of 29 rows, the first in the file goes to row
        // 28.
        uchar* out = picture.ptr<uchar>(stored_h < 0 ? y : h - 1 - y);
        if (bits == 24) {
            std::memcpy(out, in, static_cast<std::size_t>(w) * 3);
        } else if (bits == 32) {
            for (int x = 0; x < w; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
        } else {
            for (int x = 0; x < w; ++x) std::memcpy(out + 3 * x, palette + 4 * in[x], 3);
        }
    }
    bitmap = picture;
    return Still::decoded;
}

}  // namespace

Still read_still(const std::string& path, cv::Mat& bitmap) {
    std::ifstream in(path, std::ios::binary);
    unsigned char sig[8] = {};
    if (!in.read(reinterpret_cast<char*>(sig), 8)) return Still::other;
    if (sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF) return read_jpeg(path, bitmap);
    if (std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0) return read_png(path, bitmap);
    if (sig[0] == 'B' && sig[1] == 'M') {
        in.seekg(0);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>()};
        return read_bmp(bytes, bitmap);
    }
    return Still::other;
}

bool codec_module_read(const std::string& path, cv::Mat& bitmap) {
    using Imread = cv::Mat (*)(const std::string&, int);
    // Runs once, on the first call, even with several threads. A failed load is remembered too.
    // The library is left open because the pointer leads into it.
    static const Imread imread = [] {
        void* module = dlopen(MOSAIC_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!module) return Imread{};
        return reinterpret_cast<Imread>(
            dlsym(module, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"));
    }();
    if (!imread) return false;
    try {
        bitmap = imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        // An exception still returns true, with an empty bitmap: false is kept for a missing
        // module, and read_bitmap tests for empty itself.
        bitmap.release();
    }
    return true;
}

const char* codec_module_package() {
    return MOSAIC_IMGCODECS_PACKAGE;
}

}  // namespace loopforge
