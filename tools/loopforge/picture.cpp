#include "tools/loopforge/picture.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include "platform/paths.h"
#include "tools/loopforge/failure.h"
#include "tools/loopforge/file_exists.h"
#include "tools/loopforge/gif_reader.h"
#include "tools/loopforge/still_reader.h"
#include "tools/loopforge/webp_reader.h"

namespace loopforge {
namespace {

uint32_t be16(const unsigned char* p) {
    return uint32_t{p[0]} << 8 | p[1];
}
uint32_t be32(const unsigned char* p) {
    return be16(p) << 16 | be16(p + 2);
}
uint32_t le16(const unsigned char* p) {
    return uint32_t{p[1]} << 8 | p[0];
}
uint32_t le32(const unsigned char* p) {
    return le16(p + 2) << 16 | le16(p);
}

// The size a PNG, JPEG or BMP file declares in its header, read before the
// decoder allocates it. False when the header cannot be read (the decoder
// then reports the file).
bool declared_size(const std::string& path, Decoder decoder, long long& w, long long& h) {
    std::ifstream in(path, std::ios::binary);
    unsigned char b[26] = {};
    if (decoder == Decoder::png) {
        if (!in.read(reinterpret_cast<char*>(b), 24) ||
            std::string(reinterpret_cast<char*>(b) + 12, 4) != "IHDR")
            return false;
        w = be32(b + 16);
        h = be32(b + 20);
        return true;
    }
    if (decoder == Decoder::bmp) {
        if (!in.read(reinterpret_cast<char*>(b), 26) || b[0] != 'B' || b[1] != 'M') return false;
        if (le32(b + 14) == 12) {  // the old core header: 16-bit sizes
            w = le16(b + 18);
            h = le16(b + 20);
        } else {
            w = static_cast<int32_t>(le32(b + 18));
            h = static_cast<int32_t>(le32(b + 22));
            if (w < 0) w = -w;
            if (h < 0) h = -h;  // rows stored top down
        }
        return true;
    }
    // JPEG: the markers up to the first start of frame.
    if (!in.read(reinterpret_cast<char*>(b), 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
    for (;;) {
        int c = in.get();
        if (c != 0xFF) return false;
        while (c == 0xFF) c = in.get();
        if (c == EOF) return false;
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;  // no length
        if (!in.read(reinterpret_cast<char*>(b), 2)) return false;
        const uint32_t length = be16(b);
        if (length < 2) return false;
        const bool frame = c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC;
        if (frame) {
            if (!in.read(reinterpret_cast<char*>(b), 5)) return false;
            h = be16(b + 1);
            w = be16(b + 3);
            return true;
        }
        in.seekg(length - 2, std::ios::cur);
    }
}

}  // namespace

std::string too_many_pixels(long long w, long long h) {
    return std::to_string(w) + " x " + std::to_string(h) + " pixels; a picture may have " +
           std::to_string(kMaxPixels) + " at most";
}

std::string get_extension(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

Decoder decoder_for(const std::string& path) {
    std::string ext = get_extension(path);
    // Only ASCII letters can lower to one of the recognised extensions.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".png") return Decoder::png;
    if (ext == ".jpg" || ext == ".jpeg") return Decoder::jpeg;
    if (ext == ".gif") return Decoder::gif;
    if (ext == ".bmp") return Decoder::bmp;
    if (ext == ".webp") return Decoder::webp;
    return Decoder::none;
}

bool read_bitmap(cv::Mat& bitmap, const std::string& path) {
    const Decoder decoder = decoder_for(path);
    if (decoder == Decoder::none) return false;
    // Checked here so that a missing file gets its own message and the
    // decoders' warnings about unreadable files never appear.
    if (const auto kind = platform::special_file_kind(path))
        throw Failure("Picture not found: " + path, path + " is " + *kind + ", not a regular file");
    if (!file_exists(path)) throw Failure("Picture not found: " + path);
    long long w = 0, h = 0;
    // A WebP canvas is at most 16383 x 16383, below kMaxPixels.
    if (decoder != Decoder::gif && decoder != Decoder::webp && declared_size(path, decoder, w, h) &&
        w * h > kMaxPixels)
        throw Failure("Picture too large for a GIF: " + path, too_many_pixels(w, h));
    cv::Mat picture;
    if (decoder == Decoder::gif) {
        picture = read_gif(path);
    } else if (decoder == Decoder::webp) {
        picture = read_webp(path);
    } else if (read_still(path, picture) == Still::other && !codec_module_read(path, picture)) {
        throw Failure("Can't decode picture: " + path,
                      "not a JPEG, PNG or BMP file of a common kind; such pictures need " +
                          std::string(codec_module_package()) + " installed");
    }
    if (picture.empty()) throw Failure("Can't decode picture: " + path);
    bitmap = picture;
    return true;
}

}  // namespace loopforge
