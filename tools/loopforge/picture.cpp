#include "picture.h"

#include <opencv2/imgcodecs.hpp>

#include "failure.h"
#include "file_exists.h"
#include "gif_reader.h"

namespace loopforge {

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
    return Decoder::none;
}

bool read_bitmap(cv::Mat& bitmap, const std::string& path) {
    const Decoder decoder = decoder_for(path);
    if (decoder == Decoder::none) return false;
    // Checked here so that a missing file gets its own message and the
    // decoders' warnings about unreadable files never appear.
    if (!file_exists(path)) throw Failure("Picture not found: " + path);
    cv::Mat picture;
    if (decoder == Decoder::gif) {
        picture = read_gif(path);
    } else {
        try {
            picture = cv::imread(path, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            picture.release();
        }
    }
    if (picture.empty()) throw Failure("Can't decode picture: " + path);
    bitmap = picture;
    return true;
}

}  // namespace loopforge
