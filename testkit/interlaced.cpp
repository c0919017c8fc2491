#include "testkit/interlaced.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "testkit/stream_copy.h"
#include "testkit/testkit.h"

namespace testkit {

void write_panned_clip(const std::string& path, int w, int h, int frames, bool interlaced,
                       bool top_first, const std::string& codec_args) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string weave =
        interlaced ? std::string(top_first ? "tinterlace=interleave_top,setfield=tff"
                                           : "tinterlace=interleave_bottom,setfield=bff")
                   : "framestep=2";
    ffmpeg("-f lavfi -i 'testsrc2=s=" + size + ":r=50,scroll=h=0.006' -vf " + weave +
           " -frames:v " + std::to_string(frames) + " " + codec_args + " '" + path + "'");
}

std::vector<cv::Mat> ffmpeg_pictures(const std::string& path, const std::string& filter) {
    TempDir tmp;
    ffmpeg("-i '" + path + "' " + (filter.empty() ? "" : "-vf '" + filter + "' ") +
           "-fps_mode passthrough '" + (tmp / "%04d.png") + "'");
    std::vector<cv::Mat> pictures;
    for (int k = 1;; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.png", k);
        cv::Mat picture = cv::imread(tmp / name, cv::IMREAD_COLOR);
        if (picture.empty()) break;
        pictures.push_back(picture);
    }
    if (pictures.empty()) throw std::runtime_error("ffmpeg gave no picture of " + path);
    return pictures;
}

namespace {

// Field count before picture `shown` (display order) in a 2:3 pulldown:
// pictures of 3 fields and of 2 in turn.
int64_t fields_before(int64_t shown) {
    return shown / 2 * 5 + (shown % 2) * 3;
}

// 90 kHz ticks of a 29.97 frame's field: 1501.5.
int64_t field_time(int64_t fields) {
    return 45000 + (fields * 3003 + 1) / 2;
}

// Display places of the pictures of an MPEG-2 elementary stream, in coding
// order: the GOP's first place plus each picture's temporal reference.
struct Places {
    int gop_start = 0, in_gop = 0;
    // The place of the picture whose header starts at `at` in `bits`.
    int next(const std::string& bits, size_t at) {
        const int tr = (static_cast<unsigned char>(bits[at + 4]) << 2) |
                       (static_cast<unsigned char>(bits[at + 5]) >> 6);
        ++in_gop;
        return gop_start + tr;
    }
    void new_gop() {
        gop_start += in_gop;
        in_gop = 0;
    }
};

const std::string kStart("\0\0\1", 3);

// The program stream of `es` with the timestamps a DVD gives its pictures.
bool mux_pulldown(const std::string& es, const std::string& out) {
    StreamCopy copy(es, out, "vob");
    if (!copy.ok()) return false;
    copy.output_stream()->time_base = AVRational{1, 90000};
    if (!copy.start()) return false;
    Places places;
    for (int64_t coded = 0; AVPacket* pkt = copy.next(); ++coded) {
        const std::string bits(reinterpret_cast<const char*>(pkt->data), pkt->size);
        int shown = -1;
        for (size_t at = bits.find(kStart); at != std::string::npos && at + 6 < bits.size();
             at = bits.find(kStart, at + 3)) {
            if (static_cast<unsigned char>(bits[at + 3]) == 0xB8) places.new_gop();
            if (bits[at + 3] == 0 && shown < 0) shown = places.next(bits, at);
        }
        // Decoded one picture late, the usual way with B-pictures.
        pkt->pts = field_time(fields_before(shown));
        pkt->dts = coded == 0 ? field_time(0) - 4504 : field_time(fields_before(coded - 1));
        pkt->duration = 0;
        if (shown < 0 || !copy.write(pkt)) return false;
    }
    return copy.finish();
}

}  // namespace

void write_soft_telecine(const std::string& path, int frames, int w, int h) {
    TempDir tmp;
    const std::string film = tmp / "film.avi", es = tmp / "film.m2v";
    write_index_video(film, frames, w, h, 24000.0 / 1001);
    // One encoder thread: with more, the stream is cut into as many slices,
    // and the pictures' bits depend on the machine's cores.
    ffmpeg("-i '" + film + "' -c:v mpeg2video -threads 1 -q:v 2 -g 12 -bf 2 -r 24000/1001 '" + es +
           "'");
    // What a DVD encoder writes for pulldown, flipped in the headers' bits:
    // 29.97 in the sequence header, an interlaced sequence (of progressive
    // pictures), and the 2:3 pattern of field flags on the pictures.
    std::string bits = read_file(es);
    Places places;
    int shown = 0;
    for (size_t at = bits.find(kStart); at != std::string::npos && at + 8 < bits.size();
         at = bits.find(kStart, at + 3)) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(bits[at + 4 + k]); };
        auto set = [&](size_t k, int v) { bits[at + 4 + k] = static_cast<char>(v); };
        const auto code = static_cast<unsigned char>(bits[at + 3]);
        if (code == 0xB8) {
            places.new_gop();
        } else if (code == 0x00) {
            shown = places.next(bits, at);
        } else if (code == 0xB3) {
            set(3, (byte(3) & 0xF0) | 4);  // frame_rate_code: 30000/1001
        } else if (code == 0xB5 && byte(0) >> 4 == 1) {
            set(1, byte(1) & ~0x08);  // progressive_sequence 0
        } else if (code == 0xB5 && byte(0) >> 4 == 8) {
            // top_field_first (0x80) and repeat_first_field (0x02): A top
            // first, 3 fields; B bottom first, 2; C bottom first, 3; D top first, 2.
            static const int flags[4] = {0x82, 0x00, 0x02, 0x80};
            set(3, (byte(3) & ~0x82) | flags[shown % 4]);
        }
    }
    write_file(es, bits);
    if (!mux_pulldown(es, path)) throw std::runtime_error("could not mux " + path);
}

double comb(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey, CV_32F);
    double sum = 0;
    for (int y = 1; y + 1 < grey.rows; ++y) {
        const float* a = grey.ptr<float>(y - 1);
        const float* b = grey.ptr<float>(y);
        const float* c = grey.ptr<float>(y + 1);
        for (int x = 0; x < grey.cols; ++x) sum += std::abs(a[x] - 2 * b[x] + c[x]);
    }
    return sum / (double(grey.rows - 2) * grey.cols);
}

}  // namespace testkit
