/*
 * Encodes a picture into memory as JPEG, PNG or a format of OpenCV's codec module. encode_picture
 * chooses the path: a non-empty 8-bit, three-channel picture with a JPEG or PNG extension goes
 * straight to libjpeg or libpng, the rest through a function pointer looked up with dlopen. Both
 * direct encoders hear of library errors by longjmp, so each sets its jump target before it starts
 * compressing. The looked-up pointer is kept between calls.
 */
#include "tools/common/picture_encode.h"

#include <dlfcn.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>

namespace tools {
namespace {

// libjpeg reports errors by longjmp; the encoder frees what it holds then.
struct JpegError {
    // Must stay the first member: jpeg_failed receives a pointer to this part and casts it back to
    // the whole JpegError to reach `jump`.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_failed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Quality 95, baseline tables, RGB input: imencode's defaults.
bool encode_jpeg(const cv::Mat& bgr, std::vector<uchar>& bytes) {
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = jpeg_failed;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uchar> row(static_cast<std::size_t>(bgr.cols) * 3);
    // Set before jpeg_create_compress, which can fail too; `info` starts zeroed, so destroying it
    // then finds nothing to release. `row` is built above because a longjmp runs no destructors.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Reads in_color_space, so that is set first, and resets the tables, so the quality comes
    // after.
    jpeg_set_defaults(&info);
    info.restart_interval = 0;
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < bgr.rows; ++y) {
        const uchar* p = bgr.ptr<uchar>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            // OpenCV keeps blue first and JCS_RGB wants red first: bytes 10, 20, 30 go in as 30,
            // 20, 10.
            row[3 * x] = p[3 * x + 2];
            row[3 * x + 1] = p[3 * x + 1];
            row[3 * x + 2] = p[3 * x];
        }
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    bytes.assign(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return true;
}

void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* bytes = static_cast<std::vector<uchar>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + size);
}

// Passed instead of null, for which libpng would use its own flush and take the io pointer, here a
// vector, for a FILE*.
void png_flush(png_structp) {}

// The SUB filter at zlib's fastest level with the RLE strategy: imencode's
// defaults, tuned for speed.
bool encode_png(const cv::Mat& bgr, std::vector<uchar>& bytes) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(static_cast<std::size_t>(bgr.rows));
    bytes.clear();
    if (!info || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &bytes, png_append, png_flush);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bgr.cols), static_cast<png_uint_32>(bgr.rows),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Swaps the channels in libpng's own row buffer, so the picture's pixels stay unchanged
    // despite the const_cast below.
    png_set_bgr(png);
    for (int y = 0; y < bgr.rows; ++y) rows[y] = const_cast<png_bytep>(bgr.ptr<uchar>(y));
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

using Imencode = bool (*)(const std::string&, const cv::_InputArray&, std::vector<uchar>&,
                          const std::vector<int>&);

// OpenCV's own imencode, from its codec module loaded at first need; null
// when the module cannot be loaded.
Imencode opencv_imencode() {
    // Runs once, and a failed load is remembered too: later calls get null without another try.
    static const Imencode found = [] {
        void* module = dlopen(MOSAIC_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!module) return Imencode{};
        // Null also when the symbol is not found. The cast checks nothing, so Imencode must match
        // the mangled signature.
        return reinterpret_cast<Imencode>(
            dlsym(module,
                  "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
                  "RKNS_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE"));
    }();
    return found;
}

}  // namespace

bool encode_picture(const std::string& ext, const cv::Mat& bgr, std::vector<uchar>& bytes) {
    std::string lower = ext;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A grey picture named ".jpg" skips both encoders and goes to the module.
    if (bgr.type() == CV_8UC3 && !bgr.empty()) {
        if (lower == ".jpg" || lower == ".jpeg" || lower == ".jpe") return encode_jpeg(bgr, bytes);
        if (lower == ".png") return encode_png(bgr, bytes);
    }
    const Imencode imencode = opencv_imencode();
    return imencode != nullptr && imencode(ext, bgr, bytes, {});
}

// Asking loads the module if nothing has yet.
std::string missing_codec_module() {
    return opencv_imencode() ? std::string() : std::string(MOSAIC_IMGCODECS_PACKAGE);
}

}  // namespace tools
