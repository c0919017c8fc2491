#include "tools/loopforge/build_webp.h"

#include <tbb/info.h>
#include <tbb/parallel_pipeline.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <atomic>
#include <exception>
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

struct Item {
    std::size_t line = 0;
    bool first = false;
    bool repeat = false;  // unrecognised extension: show the previous picture again
    cv::Mat bitmap;
    std::exception_ptr error;  // raised in list order
};
using ItemPtr = std::shared_ptr<Item>;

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

// The animation encoder, fed the screen as every line leaves it.
class Encoder {
  public:
    Encoder(cv::Size screen, const WebpSettings& settings, std::size_t total, std::string output)
        : config_(frame_config(settings)),
          screen_(screen.height, screen.width, CV_8UC3, cv::Scalar(0, 0, 0)),
          total_(total),
          output_(std::move(output)) {
        if (!WebPValidateConfig(&config_)) fail(output_, VP8_ENC_OK, "invalid WebP settings");
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options)) fail(output_, VP8_ENC_OK, "libwebp mismatch");
        options.anim_params.loop_count = 0;
        // No key frames past the first: a loop is never entered in the
        // middle, and a frame that may be one is encoded twice.
        options.kmin = 0;
        options.kmax = 0;
        // Lossless candidates for every frame, and trying both disposals,
        // cost more time than they save bytes here.
        options.allow_mixed = 0;
        options.minimize_size = 0;
        encoder_.reset(WebPAnimEncoderNew(screen.width, screen.height, &options));
        if (!encoder_) throw std::bad_alloc();
    }

    cv::Size screen() const { return screen_.size(); }

    void put(const Item& item) {
        if (!item.repeat) {
            // A picture larger than the screen is cut to it; a smaller one
            // leaves the rest as the frame before left it.
            const cv::Rect visible(0, 0, std::min(item.bitmap.cols, screen_.cols),
                                   std::min(item.bitmap.rows, screen_.rows));
            item.bitmap(visible).copyTo(screen_(visible));
        }
        Picture picture;
        picture.get()->use_argb = 1;
        picture.get()->width = screen_.cols;
        picture.get()->height = screen_.rows;
        if (!WebPPictureImportBGR(picture.get(), screen_.data, static_cast<int>(screen_.step)))
            throw std::bad_alloc();
        // One millisecond per line; the real durations are set by expand().
        if (!WebPAnimEncoderAdd(encoder_.get(), picture.get(), static_cast<int>(count_), &config_))
            fail(output_, picture.get()->error_code, WebPAnimEncoderGetError(encoder_.get()));
        ++count_;
        progress_.update([&] {
            return "WebP frame " + std::to_string(count_) + " of " + std::to_string(total_);
        });
    }

    void finish(std::uint32_t duration, WebPData& assembled) {
        progress_.clear();
        Data encoded;
        if (!WebPAnimEncoderAdd(encoder_.get(), nullptr, static_cast<int>(count_), nullptr) ||
            !WebPAnimEncoderAssemble(encoder_.get(), encoded.get()))
            fail(output_, VP8_ENC_OK, WebPAnimEncoderGetError(encoder_.get()));
        expand(*encoded.get(), static_cast<int>(count_), duration, output_, assembled);
    }

  private:
    WebPConfig config_;
    cv::Mat screen_;
    std::size_t total_;
    std::string output_;
    std::size_t count_ = 0;
    std::unique_ptr<WebPAnimEncoder, EncoderFree> encoder_;
    platform::Progress progress_;
};

// Every line from `start` on into the encoder: pictures decoded side by side,
// encoded in list order. The first failure in list order is raised.
void encode_in_order(const std::vector<std::string>& list, std::size_t start, const cv::Mat& first,
                     Encoder& encoder) {
    std::exception_ptr failure;
    std::atomic<bool> stopping{false};
    std::size_t next = start;
    auto next_line = [&](tbb::flow_control& fc) -> ItemPtr {
        if (stopping || next >= list.size()) {
            fc.stop();
            return nullptr;
        }
        auto item = std::make_shared<Item>();
        item->line = next;
        item->first = next == start;
        if (item->first) item->bitmap = first;
        ++next;
        return item;
    };
    auto decode = [&](ItemPtr item) -> ItemPtr {
        if (stopping || item->first) return item;
        try {
            item->repeat = !read_bitmap(item->bitmap, list[item->line]);
        } catch (...) {
            item->error = std::current_exception();
        }
        return item;
    };
    auto encode = [&](ItemPtr item) {
        if (failure) return;
        try {
            if (item->error) std::rethrow_exception(item->error);
            encoder.put(*item);
        } catch (...) {
            failure = std::current_exception();
            stopping = true;
        }
    };
    // A few pictures ahead keep the decoders busy while the encoder works.
    const auto tokens = 2 * static_cast<std::size_t>(tbb::info::default_concurrency());
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, ItemPtr>(tbb::filter_mode::serial_in_order, next_line) &
                    tbb::make_filter<ItemPtr, ItemPtr>(tbb::filter_mode::parallel, decode) &
                    tbb::make_filter<ItemPtr, void>(tbb::filter_mode::serial_in_order, encode));
    if (failure) std::rethrow_exception(failure);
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
        Encoder encoder(first.size(), settings, list.size() - start, output);
        encode_in_order(list, start, first, encoder);
        Data webp;
        encoder.finish(webp_duration(interval_ms), *webp.get());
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
