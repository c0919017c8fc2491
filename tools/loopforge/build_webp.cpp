#include "tools/loopforge/build_webp.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <opencv2/core.hpp>

#include "platform/terminal.h"
#include "tools/common/output_file.h"
#include "tools/loopforge/failure.h"
#include "tools/loopforge/picture.h"

namespace loopforge {
namespace {

// The encoder's settings, measured on bench/webp.sh's pictures (figures in
// bench/webp.md). Method 3 makes files as small as the default 4 in a tenth
// less time; 2 is faster but larger.
constexpr int kMethod = 3;
// Sharp RGB to YUV conversion keeps colour edges that 4:2:0 blurs: 1.6 dB
// for a third more time. The strongest spatial noise shaping moves bits from
// busy areas, where errors hide, to smooth ones: 6 % fewer bytes for 0.7 dB.
constexpr int kSharpYuv = 1;
constexpr int kNoiseShaping = 100;

struct EncoderFree {
    void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};
struct MuxFree {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

class Picture {
  public:
    Picture() { WebPPictureInit(&picture_); }
    ~Picture() { WebPPictureFree(&picture_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    WebPPicture* get() { return &picture_; }

  private:
    WebPPicture picture_;
};

class Data {
  public:
    Data() { WebPDataInit(&data_); }
    ~Data() { WebPDataClear(&data_); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    WebPData* get() { return &data_; }

  private:
    WebPData data_;
};

[[noreturn]] void fail(const std::string& output, WebPEncodingError error,
                       const std::string& reason) {
    if (error == VP8_ENC_ERROR_OUT_OF_MEMORY)
        throw Failure("Not enough memory to write: " + output);
    throw Failure("Can't write output file: " + output, reason);
}

cv::Mat first_picture(const std::string& path) {
    cv::Mat first;
    if (!read_bitmap(first, path)) throw Failure("Unknown picture type: " + path);
    if (first.cols > WEBP_MAX_DIMENSION || first.rows > WEBP_MAX_DIMENSION) {
        throw Failure("Picture too large for a WebP: " + path,
                      std::to_string(first.cols) + " x " + std::to_string(first.rows) +
                          " pixels; a WebP may have " + std::to_string(WEBP_MAX_DIMENSION) +
                          " a side at most");
    }
    return first;
}

WebPConfig frame_config(const WebpSettings& settings) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = settings.lossless ? 1 : 0;
    config.quality = static_cast<float>(settings.quality);
    config.method = kMethod;
    config.use_sharp_yuv = kSharpYuv;
    config.sns_strength = kNoiseShaping;
    config.thread_level = 1;
    return config;
}

// A lossless picture of w x h pixels, all transparent.
void encode_transparent(int w, int h, WebPMemoryWriter& out) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    Picture picture;
    picture.get()->use_argb = 1;
    picture.get()->width = w;
    picture.get()->height = h;
    if (!WebPPictureAlloc(picture.get())) throw std::bad_alloc();
    for (int y = 0; y < h; ++y) {
        std::fill_n(picture.get()->argb + static_cast<std::size_t>(y) * picture.get()->argb_stride,
                    w, 0u);
    }
    picture.get()->writer = WebPMemoryWrite;
    picture.get()->custom_ptr = &out;
    if (!WebPEncode(&config, picture.get())) throw std::bad_alloc();
}

// Gives every list line a frame of its own, each `duration` ms. The encoder,
// fed one line per millisecond, merges a picture equal to the one before into
// that one's duration, and writes a lone frame as a still picture; each line
// it merged gets a transparent frame over the merged one, which carries the
// merged frame's disposal on to the last of them.
void expand(const WebPData& encoded, int lines, std::uint32_t duration, const std::string& output,
            WebPData& assembled) {
    const auto bad = [&](const char* what) { fail(output, VP8_ENC_OK, what); };
    std::unique_ptr<WebPMux, MuxFree> in(WebPMuxCreate(&encoded, 0));
    if (!in) bad("the encoder's file could not be read back");
    int width = 0, height = 0, frames = 0;
    if (WebPMuxGetCanvasSize(in.get(), &width, &height) != WEBP_MUX_OK ||
        WebPMuxNumChunks(in.get(), WEBP_CHUNK_ANMF, &frames) != WEBP_MUX_OK)
        bad("the encoder's file could not be read back");
    const bool still = frames == 0;
    WebPMuxAnimParams params{0xFFFFFFFFu, 0};
    if (!still && WebPMuxGetAnimationParams(in.get(), &params) != WEBP_MUX_OK)
        bad("the encoder's file could not be read back");
    params.loop_count = 0;  // without end

    std::unique_ptr<WebPMux, MuxFree> out(WebPMuxNew());
    if (!out) throw std::bad_alloc();
    const auto push = [&](const WebPMuxFrameInfo& frame) {
        if (WebPMuxPushFrame(out.get(), &frame, 1) != WEBP_MUX_OK)
            bad("a frame could not be added");
    };
    int covered = 0;
    for (int i = 1; i <= std::max(frames, 1); ++i) {
        WebPMuxFrameInfo frame;
        if (WebPMuxGetFrame(in.get(), i, &frame) != WEBP_MUX_OK)
            bad("the encoder's file could not be read back");
        Data bitstream;
        *bitstream.get() = frame.bitstream;
        const bool last = i == std::max(frames, 1);
        const int count = last ? lines - covered : static_cast<int>(frame.duration);
        covered += count;
        WebPMuxAnimDispose dispose = frame.dispose_method;
        if (still) {
            frame.id = WEBP_CHUNK_ANMF;
            frame.x_offset = frame.y_offset = 0;
            frame.blend_method = WEBP_MUX_NO_BLEND;
            dispose = WEBP_MUX_DISPOSE_NONE;
        }
        frame.duration = static_cast<int>(duration);
        frame.dispose_method = count > 1 ? WEBP_MUX_DISPOSE_NONE : dispose;
        push(frame);
        if (count <= 1) continue;
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(frame.bitstream.bytes, frame.bitstream.size, &features) !=
            VP8_STATUS_OK)
            bad("the encoder's file could not be read back");
        WebPMemoryWriter filler;
        WebPMemoryWriterInit(&filler);
        try {
            encode_transparent(features.width, features.height, filler);
            WebPMuxFrameInfo same = frame;
            same.bitstream = WebPData{filler.mem, filler.size};
            same.blend_method = WEBP_MUX_BLEND;
            for (int k = 1; k < count; ++k) {
                same.dispose_method = k == count - 1 ? dispose : WEBP_MUX_DISPOSE_NONE;
                push(same);
            }
        } catch (...) {
            WebPMemoryWriterClear(&filler);
            throw;
        }
        WebPMemoryWriterClear(&filler);
    }
    if (WebPMuxSetCanvasSize(out.get(), width, height) != WEBP_MUX_OK ||
        WebPMuxSetAnimationParams(out.get(), &params) != WEBP_MUX_OK ||
        WebPMuxAssemble(out.get(), &assembled) != WEBP_MUX_OK)
        bad("the animation could not be assembled");
}

// A stretch of lines encoded by an animation encoder of its own, so that
// stretches can be encoded side by side. Each begins with a key frame.
struct Stretch {
    std::size_t from = 0, to = 0;  // lines [from, to)
    Data encoded;
    std::exception_ptr error;  // the first failing line of the stretch
    std::size_t error_line = 0;
};

// Lines per stretch, at least. On bench/webp.sh's pictures a key frame every
// five lines made the file smaller and better than one key frame (errors do
// not pile up over the deltas), and short stretches share out well between
// cores. At most kMaxStretches, so a long list pays few key frames. Both
// depend on the list alone, never on the machine: the file is the same
// everywhere.
constexpr std::size_t kStretchLines = 5;
constexpr std::size_t kMaxStretches = 16;

std::vector<Stretch> stretches_of(std::size_t start, std::size_t end) {
    const std::size_t lines = end - start;
    const std::size_t count = std::clamp<std::size_t>(lines / kStretchLines, 1, kMaxStretches);
    std::vector<Stretch> stretches(count);
    for (std::size_t i = 0; i < count; ++i) {
        stretches[i].from = start + lines * i / count;
        stretches[i].to = start + lines * (i + 1) / count;
    }
    return stretches;
}

// Encodes the lines of one stretch. The screen it starts from is rebuilt from
// the pictures before it, back to the last one that covers the whole screen
// (usually the line just before).
class StretchEncoder {
  public:
    StretchEncoder(const std::vector<std::string>& list, std::size_t start, const cv::Mat& first,
                   const WebPConfig& config, const std::string& output)
        : list_(list),
          start_(start),
          first_(first),
          config_(config),
          output_(output),
          screen_(first.rows, first.cols, CV_8UC3, cv::Scalar(0, 0, 0)) {}

    // Returns false when a line before the stretch fails: that line's own
    // stretch reports it.
    bool encode(Stretch& stretch, const std::function<bool(std::size_t)>& go_on,
                const std::function<void()>& encoded_one) {
        if (!rebuild_screen(stretch.from)) return false;
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options)) fail(output_, VP8_ENC_OK, "libwebp mismatch");
        options.anim_params.loop_count = 0;
        // Key frames only where stretches begin: one the encoder may choose
        // is a frame it encodes twice, to keep the smaller.
        options.kmin = 0;
        options.kmax = 0;
        // Lossless candidates for every frame, and trying both disposals,
        // cost more time than they save bytes here.
        options.allow_mixed = 0;
        options.minimize_size = 0;
        std::unique_ptr<WebPAnimEncoder, EncoderFree> encoder(
            WebPAnimEncoderNew(screen_.cols, screen_.rows, &options));
        if (!encoder) throw std::bad_alloc();
        cv::Mat bitmap;
        for (std::size_t line = stretch.from; line < stretch.to; ++line) {
            if (!go_on(line)) return false;
            try {
                draw(line, bitmap);
            } catch (...) {
                stretch.error = std::current_exception();
                stretch.error_line = line;
                return false;
            }
            Picture picture;
            picture.get()->use_argb = 1;
            picture.get()->width = screen_.cols;
            picture.get()->height = screen_.rows;
            if (!WebPPictureImportBGR(picture.get(), screen_.data, static_cast<int>(screen_.step)))
                throw std::bad_alloc();
            // One millisecond per line; the real durations are set by expand().
            const int at = static_cast<int>(line - stretch.from);
            if (!WebPAnimEncoderAdd(encoder.get(), picture.get(), at, &config_))
                fail(output_, picture.get()->error_code, WebPAnimEncoderGetError(encoder.get()));
            encoded_one();
        }
        const int end = static_cast<int>(stretch.to - stretch.from);
        if (!WebPAnimEncoderAdd(encoder.get(), nullptr, end, nullptr) ||
            !WebPAnimEncoderAssemble(encoder.get(), stretch.encoded.get()))
            fail(output_, VP8_ENC_OK, WebPAnimEncoderGetError(encoder.get()));
        return true;
    }

  private:
    // The picture of `line`; false for an unrecognised extension, which
    // shows the screen again.
    bool decode(std::size_t line, cv::Mat& bitmap) const {
        if (line != start_) return read_bitmap(bitmap, list_[line]);
        bitmap = first_;
        return true;
    }

    // A picture larger than the screen is cut to it; a smaller one leaves
    // the rest as the frame before left it.
    void paint(const cv::Mat& bitmap) {
        const cv::Rect visible(0, 0, std::min(bitmap.cols, screen_.cols),
                               std::min(bitmap.rows, screen_.rows));
        bitmap(visible).copyTo(screen_(visible));
    }

    void draw(std::size_t line, cv::Mat& bitmap) {
        if (decode(line, bitmap)) paint(bitmap);
    }

    bool rebuild_screen(std::size_t from) {
        if (from == start_) return true;
        std::vector<cv::Mat> behind;  // latest first
        for (std::size_t line = from; line-- > start_;) {
            cv::Mat bitmap;
            try {
                if (!decode(line, bitmap)) continue;
            } catch (...) {
                return false;
            }
            behind.push_back(bitmap);
            if (bitmap.cols >= screen_.cols && bitmap.rows >= screen_.rows) break;
        }
        for (auto it = behind.rbegin(); it != behind.rend(); ++it) paint(*it);
        return true;
    }

    const std::vector<std::string>& list_;
    std::size_t start_;
    const cv::Mat& first_;
    const WebPConfig& config_;
    const std::string& output_;
    cv::Mat screen_;
};

// The stretches' frames as one animation, in the form the single encoder
// gives: every frame lasts as many milliseconds as it has lines.
void join(std::vector<Stretch>& stretches, const std::string& output, WebPData& joined) {
    const auto bad = [&] { fail(output, VP8_ENC_OK, "the encoder's file could not be read back"); };
    std::vector<std::unique_ptr<WebPMux, MuxFree>> parts;
    std::vector<WebPMuxFrameInfo> frames;
    int width = 0, height = 0;
    for (Stretch& stretch : stretches) {
        parts.emplace_back(WebPMuxCreate(stretch.encoded.get(), 0));
        WebPMux* part = parts.back().get();
        int count = 0;
        if (!part || WebPMuxGetCanvasSize(part, &width, &height) != WEBP_MUX_OK ||
            WebPMuxNumChunks(part, WEBP_CHUNK_ANMF, &count) != WEBP_MUX_OK)
            bad();
        if (count == 0) {
            // Every line of the stretch the same picture: a still.
            WebPMuxFrameInfo still;
            if (WebPMuxGetFrame(part, 1, &still) != WEBP_MUX_OK) bad();
            still.id = WEBP_CHUNK_ANMF;
            still.x_offset = still.y_offset = 0;
            still.duration = static_cast<int>(stretch.to - stretch.from);
            still.blend_method = WEBP_MUX_NO_BLEND;
            still.dispose_method = WEBP_MUX_DISPOSE_NONE;
            frames.push_back(still);
            continue;
        }
        for (int i = 1; i <= count; ++i) {
            WebPMuxFrameInfo frame;
            if (WebPMuxGetFrame(part, i, &frame) != WEBP_MUX_OK) bad();
            frames.push_back(frame);
        }
    }
    std::unique_ptr<WebPMux, MuxFree> out(WebPMuxNew());
    if (!out) throw std::bad_alloc();
    for (const WebPMuxFrameInfo& frame : frames) {
        if (WebPMuxPushFrame(out.get(), &frame, 0) != WEBP_MUX_OK)
            fail(output, VP8_ENC_OK, "a frame could not be added");
    }
    const WebPMuxAnimParams params{0xFFFFFFFFu, 0};
    if (WebPMuxSetCanvasSize(out.get(), width, height) != WEBP_MUX_OK ||
        WebPMuxSetAnimationParams(out.get(), &params) != WEBP_MUX_OK ||
        WebPMuxAssemble(out.get(), &joined) != WEBP_MUX_OK)
        fail(output, VP8_ENC_OK, "the animation could not be assembled");
}

// Every line from `start` on, encoded in stretches side by side. The first
// failure in list order is raised.
void encode_stretches(const std::vector<std::string>& list, std::size_t start, const cv::Mat& first,
                      const WebpSettings& settings, const std::string& output, WebPData& encoded) {
    const WebPConfig config = frame_config(settings);
    if (!WebPValidateConfig(&config)) fail(output, VP8_ENC_OK, "invalid WebP settings");
    std::vector<Stretch> stretches = stretches_of(start, list.size());
    // Lines after a failure need no encoding; lines before it still may fail
    // first.
    std::atomic<std::size_t> failed_at{list.size()};
    std::atomic<std::size_t> done{0};
    platform::Progress progress;
    const std::size_t total = list.size() - start;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, stretches.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                Stretch& stretch = stretches[i];
                try {
                    StretchEncoder encoder(list, start, first, config, output);
                    encoder.encode(
                        stretch, [&](std::size_t line) { return line < failed_at.load(); },
                        [&] {
                            const std::size_t n = ++done;
                            progress.update([&] {
                                return "WebP frame " + std::to_string(n) + " of " +
                                       std::to_string(total);
                            });
                        });
                } catch (...) {
                    stretch.error = std::current_exception();
                    stretch.error_line = stretch.from;
                }
                if (stretch.error) {
                    std::size_t seen = failed_at.load();
                    while (stretch.error_line < seen &&
                           !failed_at.compare_exchange_weak(seen, stretch.error_line)) {
                    }
                }
            }
        },
        tbb::simple_partitioner());
    progress.clear();
    for (Stretch& stretch : stretches) {
        if (stretch.error) std::rethrow_exception(stretch.error);
    }
    join(stretches, output, encoded);
}

}  // namespace

bool is_webp_name(const std::string& output) {
    if (output.size() < 5) return false;
    std::string ext = output.substr(output.size() - 5);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext == ".webp";
}

std::uint32_t webp_duration(int interval_ms) {
    return static_cast<std::uint32_t>(interval_ms) & 0xFFFFFFu;
}

void build_webp(const std::vector<std::string>& list, std::size_t start, const std::string& output,
                int interval_ms, const WebpSettings& settings) {
    if (start >= list.size()) throw Failure("No picture in list for: " + output);
    try {
        const cv::Mat first = first_picture(list[start]);
        tools::OutputFile file(output, "Can't write output file: " + output, 3);
        Data encoded;
        encode_stretches(list, start, first, settings, output, *encoded.get());
        Data webp;
        expand(*encoded.get(), static_cast<int>(list.size() - start), webp_duration(interval_ms),
               output, *webp.get());
        file.write(webp.get()->bytes, webp.get()->size);
        file.commit();
    } catch (const platform::Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure("Not enough memory to write: " + output);
    } catch (const std::exception&) {
        throw Failure("Can't write output file: " + output);
    }
}

}  // namespace loopforge
