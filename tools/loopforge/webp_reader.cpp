/*
 * Reads the whole file into memory, lets libwebp's animation decoder compose the first frame, and
 * copies it out as BGR. Failures from the stream, the decoder or OpenCV leave as the one Failure
 * built at the start, which names the path.
 */
#include "tools/loopforge/webp_reader.h"

#include <webp/demux.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "tools/loopforge/failure.h"

namespace loopforge {
namespace {

struct DecoderFree {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

}  // namespace

cv::Mat read_webp(const std::string& path) {
    const Failure failure("Can't decode picture: " + path);
    try {
        std::ifstream in(path, std::ios::binary);
        // libwebp reads from these bytes without copying them; declared before the decoder, they
        // outlive it.
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        // A failed open sets failbit without eofbit, so a missing file stops here.
        if (!in.eof() && in.fail()) throw failure;
        const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) throw failure;
        options.color_mode = MODE_BGRA;
        options.use_threads = 0;
        // The animation decoder reads stills as well, composed the same way.
        std::unique_ptr<WebPAnimDecoder, DecoderFree> decoder(WebPAnimDecoderNew(&data, &options));
        if (!decoder) throw failure;
        WebPAnimInfo info;
        if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.frame_count < 1) throw failure;
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp)) throw failure;
        const cv::Mat bgra(static_cast<int>(info.canvas_height),
                           static_cast<int>(info.canvas_width), CV_8UC4, pixels);
        cv::Mat bgr;
        // The pixels belong to the decoder and go with it; the conversion gives bgr storage of its
        // own.
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    } catch (const Failure&) {
        throw;
    } catch (const std::exception&) {
        throw failure;
    }
}

}  // namespace loopforge
