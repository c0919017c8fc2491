#include "tools/loopforge/quantizer.h"

#include <libimagequant.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>

namespace loopforge {
namespace {

struct AttrFree {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct ImageFree {
    void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct ResultFree {
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
using Attr = std::unique_ptr<liq_attr, AttrFree>;
using Image = std::unique_ptr<liq_image, ImageFree>;
using LiqResult = std::unique_ptr<liq_result, ResultFree>;

// The reducer's refusal as a problem: a lack of memory, or its own reason.
platform::Problem problem(liq_error e) {
    if (e == LIQ_OUT_OF_MEMORY) return {platform::Problem::Kind::kNoMemory, "out of memory"};
    return {platform::Problem::Kind::kLibrary,
            "the colour reducer failed (libimagequant error " + std::to_string(e) + ")"};
}

// libimagequant's speed 5 of 1..10: close to its best palettes at a third of
// the time of the slowest setting.
constexpr int kSpeed = 5;

// Side of the square that a held pixel's surroundings must be still in.
constexpr int kStillArea = 5;

// Keeps only the palette entries that pixels use, in their order: a frame
// that changes little needs a smaller table and shorter codes.
void drop_unused_colours(IndexedFrame& frame) {
    std::array<bool, 256> used{};
    for (std::uint8_t i : frame.indices) used[i] = true;
    std::array<std::uint8_t, 256> to{};
    std::vector<Rgb> palette;
    for (std::size_t i = 0; i < frame.palette.size(); ++i) {
        if (!used[i]) continue;
        to[i] = static_cast<std::uint8_t>(palette.size());
        palette.push_back(frame.palette[i]);
    }
    if (palette.size() == frame.palette.size()) return;
    for (std::uint8_t& i : frame.indices) i = to[i];
    frame.transparent = to[frame.transparent];
    frame.palette = std::move(palette);
}

}  // namespace

platform::Result<IndexedFrame> quantize(const cv::Mat& bgr, bool reserve_transparent) {
    if (bgr.empty()) return platform::Problem{platform::Problem::Kind::kBadInput, "no picture"};
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    const Attr attr(liq_attr_create());
    if (!attr) return problem(LIQ_OUT_OF_MEMORY);
    liq_set_max_colors(attr.get(), reserve_transparent ? 255 : 256);
    liq_set_speed(attr.get(), kSpeed);
    const Image image(liq_image_create_rgba(attr.get(), rgba.data, rgba.cols, rgba.rows, 0));
    if (!image) return problem(LIQ_OUT_OF_MEMORY);
    liq_result* raw = nullptr;
    // With the minimum quality at its default of 0 only a lack of memory should fail.
    if (const liq_error e = liq_image_quantize(image.get(), attr.get(), &raw); e != LIQ_OK)
        return problem(e);
    const LiqResult result(raw);
    // Full error diffusion: the palette's steps vanish in fine noise, which
    // is what gradients and video need.
    liq_set_dithering_level(result.get(), 1.0f);

    IndexedFrame frame;
    frame.width = rgba.cols;
    frame.height = rgba.rows;
    frame.indices.resize(static_cast<std::size_t>(frame.width) * frame.height);
    if (const liq_error e = liq_write_remapped_image(result.get(), image.get(),
                                                     frame.indices.data(), frame.indices.size());
        e != LIQ_OK) {
        return problem(e);
    }
    const liq_palette* palette = liq_get_palette(result.get());
    frame.palette.reserve(palette->count + 1);
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color c = palette->entries[i];
        frame.palette.push_back(Rgb{c.r, c.g, c.b});
    }
    if (reserve_transparent) {
        frame.transparent = static_cast<int>(frame.palette.size());
        frame.palette.push_back(Rgb{0, 0, 0});
    }
    return frame;
}

void hold_still_pixels(IndexedFrame& frame, const cv::Mat& bgr, const cv::Mat& shown_source,
                       int tolerance) {
    if (frame.transparent < 0) return;
    const cv::Rect area(0, 0, frame.width, frame.height);
    cv::Mat diff;
    cv::absdiff(bgr, shown_source(area), diff);
    cv::Mat still = diff.reshape(1, frame.height * frame.width);
    cv::reduce(still, still, 1, cv::REDUCE_MAX);
    still = still.reshape(1, frame.height) <= tolerance;
    // Only pixels in still surroundings: lone held pixels amid motion cost
    // more to encode than they save, and show as specks.
    cv::erode(still, still, cv::getStructuringElement(cv::MORPH_RECT, {kStillArea, kStillArea}));
    const auto index = static_cast<std::uint8_t>(frame.transparent);
    bool held = false;
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* keep = still.ptr<std::uint8_t>(y);
        std::uint8_t* out = frame.indices.data() + static_cast<std::size_t>(y) * frame.width;
        for (int x = 0; x < frame.width; ++x) {
            if (keep[x]) {
                out[x] = index;
                held = true;
            }
        }
    }
    if (!held) {
        // Everything changed: no need to claim transparency.
        frame.palette.pop_back();
        frame.transparent = -1;
        return;
    }
    drop_unused_colours(frame);
}

void record_shown(const IndexedFrame& frame, const cv::Mat& bgr, cv::Mat& shown_source) {
    for (int y = 0; y < frame.height; ++y) {
        const auto* now = bgr.ptr<cv::Vec3b>(y);
        auto* was = shown_source.ptr<cv::Vec3b>(y);
        const std::uint8_t* in = frame.indices.data() + static_cast<std::size_t>(y) * frame.width;
        for (int x = 0; x < frame.width; ++x) {
            if (in[x] != frame.transparent) was[x] = now[x];
        }
    }
}

}  // namespace loopforge
