/*
 * Turns decoded frames into 8-bit BGR pixels at a wanted size and orientation. set_up comes first
 * and picks one of two paths: PQ and HLG pictures of a suitable layout are sampled as YUV and then
 * go through zimg and a tone curve, while the rest go through swscale and are sampled as BGR. The
 * swscale path keeps converted pixels between calls, so forget has to be called before pixels of
 * another frame are asked for. The zimg path keeps only graphs, the curve and work buffers, and
 * computes its pixels anew at each call.
 */
#include "video/convert.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video/sampling.h"

namespace video {
namespace {

// HDR pictures: the SDR reference white of BT.2408 and where a player puts
// it on an SDR screen. Headless Chromium shows 203 cd/m² at half the SDR
// peak in linear light, so the SDR peak stands for twice that.
constexpr double kReferenceWhite = 203;
// 406 cd/m² is linear 1.0 in every table and graph below, so reference white lies at 0.5.
constexpr double kSdrPeak = 2 * kReferenceWhite;
// The peak assumed for PQ without metadata, and HLG's nominal display peak.
constexpr double kDefaultPeak = 1000;

// swscale's coefficients for a tagged matrix; -1 when the tag names none of
// them (untagged pictures keep swscale's BT.601).
int sws_matrix(AVColorSpace cs) {
    switch (cs) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        // swscale has no constant-luminance form; the non-constant one is near.
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return -1;
    }
}

zimg_matrix_coefficients_e zimg_matrix(AVColorSpace cs) {
    switch (cs) {
        case AVCOL_SPC_BT709:
            return ZIMG_MATRIX_BT709;
        case AVCOL_SPC_FCC:
            return ZIMG_MATRIX_FCC;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return ZIMG_MATRIX_BT470_BG;
        case AVCOL_SPC_SMPTE240M:
            return ZIMG_MATRIX_ST240_M;
        case AVCOL_SPC_BT2020_CL:
            return ZIMG_MATRIX_BT2020_CL;
        default:
            return ZIMG_MATRIX_BT2020_NCL;  // what HDR pictures use
    }
}

// Missing or unlisted primaries count as BT.2020, the usual ones for HDR; only the tone-mapped
// path asks.
zimg_color_primaries_e zimg_primaries(AVColorPrimaries p) {
    switch (p) {
        case AVCOL_PRI_BT709:
            return ZIMG_PRIMARIES_BT709;
        case AVCOL_PRI_BT470M:
            return ZIMG_PRIMARIES_BT470_M;
        case AVCOL_PRI_BT470BG:
            return ZIMG_PRIMARIES_BT470_BG;
        case AVCOL_PRI_SMPTE170M:
        case AVCOL_PRI_SMPTE240M:
            return ZIMG_PRIMARIES_ST170_M;
        case AVCOL_PRI_FILM:
            return ZIMG_PRIMARIES_FILM;
        case AVCOL_PRI_SMPTE428:
            return ZIMG_PRIMARIES_ST428;
        case AVCOL_PRI_SMPTE431:
            return ZIMG_PRIMARIES_ST431_2;
        case AVCOL_PRI_SMPTE432:
            return ZIMG_PRIMARIES_ST432_1;
        case AVCOL_PRI_EBU3213:
            return ZIMG_PRIMARIES_EBU3213_E;
        default:
            return ZIMG_PRIMARIES_BT2020;
    }
}

// Full range comes from the tag or from the YUVJ formats, which carry it in the pixel format
// itself. An unspecified range counts as limited.
bool full_range(const AVFrame* f) {
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    return f->color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P ||
           fmt == AV_PIX_FMT_YUVJ422P || fmt == AV_PIX_FMT_YUVJ444P || fmt == AV_PIX_FMT_YUVJ440P ||
           fmt == AV_PIX_FMT_YUVJ411P;
}

// The brightest the pictures get, in cd/m²: the content light level, else
// the mastering display's peak, from the picture or else the container.
double content_peak(const AVFrame* f, const AVStream* st) {
    // The container is asked only when the frame has no side data of that kind. A MaxCLL of 0
    // counts as unknown and leads on to the mastering display, not to the container's light level.
    const AVFrameSideData* cll = av_frame_get_side_data(f, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    const auto* light =
        cll ? reinterpret_cast<const AVContentLightMetadata*>(cll->data)
            : reinterpret_cast<const AVContentLightMetadata*>(
                  av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr));
    if (light && light->MaxCLL > 0) return light->MaxCLL;
    const AVFrameSideData* md = av_frame_get_side_data(f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    const auto* display =
        md ? reinterpret_cast<const AVMasteringDisplayMetadata*>(md->data)
           : reinterpret_cast<const AVMasteringDisplayMetadata*>(
                 av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr));
    if (display && display->has_luminance && av_q2d(display->max_luminance) > 0)
        return av_q2d(display->max_luminance);
    return kDefaultPeak;
}

// Buffers zimg can work on: 64-byte aligned, rows a multiple of 64 bytes.
struct Planes {
    std::vector<uint8_t> bytes;
    // Points into `bytes`, so a copied Planes would still point at the original's memory.
    uint8_t* base = nullptr;
    ptrdiff_t stride = 0;
    int rows = 0;

    // Makes three zeroed planes one after another; pointers taken before are void afterwards. A
    // row of 100 pixels of 2 bytes takes 200 bytes, so the stride becomes 256. The 64 spare bytes
    // leave room to move the base up to the next aligned address.
    void make(int width, int height, int pixel_bytes) {
        stride = (static_cast<ptrdiff_t>(width) * pixel_bytes + 63) / 64 * 64;
        rows = height;
        bytes.assign(static_cast<size_t>(stride) * height * 3 + 64, 0);
        base =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + 63) / 64 * 64);
    }
    uint8_t* plane(int p) { return base + static_cast<size_t>(stride) * rows * p; }
    uint8_t* row(int p, int y) { return plane(p) + static_cast<size_t>(stride) * y; }
};

// Frees a graph when its Graph is replaced or dropped, so rebuilding for another size leaks
// nothing.
struct GraphDeleter {
    void operator()(zimg_filter_graph* g) const { zimg_filter_graph_free(g); }
};
using Graph = std::unique_ptr<zimg_filter_graph, GraphDeleter>;

zimg_image_format rgb_format(int w, int h, zimg_pixel_type_e type,
                             zimg_transfer_characteristics_e transfer,
                             zimg_color_primaries_e primaries) {
    zimg_image_format f;
    // The defaults come first, so that fields not set below, such as the subsampling, hold values
    // zimg accepts.
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = static_cast<unsigned>(w);
    f.height = static_cast<unsigned>(h);
    f.pixel_type = type;
    f.depth = type == ZIMG_PIXEL_BYTE ? 8 : type == ZIMG_PIXEL_WORD ? 16 : 32;
    f.color_family = ZIMG_COLOR_RGB;
    f.matrix_coefficients = ZIMG_MATRIX_RGB;
    f.transfer_characteristics = transfer;
    f.color_primaries = primaries;
    f.pixel_range = ZIMG_RANGE_FULL;
    return f;
}

// Gives an empty Graph when zimg cannot convert between the two formats; callers test for that
// before they use it.
Graph build(const zimg_image_format& from, const zimg_image_format& to) {
    zimg_graph_builder_params p;
    zimg_graph_builder_params_default(&p, ZIMG_API_VERSION);
    // Linear 1.0 is the SDR peak, for PQ and HLG alike.
    p.nominal_peak_luminance = kSdrPeak;
    return Graph(zimg_filter_graph_build(&from, &to, &p));
}

// Sends one whole picture through a graph. Both Planes must already be made with the size and
// sample width the graph was built for, as zimg learns only their addresses and strides.
bool run(zimg_filter_graph* g, Planes& in, Planes& out) {
    size_t tmp_size = 0;
    if (zimg_filter_graph_get_tmp_size(g, &tmp_size) != ZIMG_ERROR_SUCCESS) return false;
    // zimg's scratch memory needs the same alignment as the planes, hence the 64 extra bytes and
    // the rounding up.
    std::vector<uint8_t> tmp(tmp_size + 64);
    void* tmp_aligned =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(tmp.data()) + 63) / 64 * 64);
    zimg_image_buffer_const src;
    std::memset(&src, 0, sizeof src);
    src.version = ZIMG_API_VERSION;
    zimg_image_buffer dst;
    std::memset(&dst, 0, sizeof dst);
    dst.version = ZIMG_API_VERSION;
    for (int p = 0; p < 3; ++p) {
        src.plane[p].data = in.plane(p);
        src.plane[p].stride = in.stride;
        // The mask says that the buffer holds the whole plane, not a ring of a few rows.
        src.plane[p].mask = ZIMG_BUFFER_MAX;
        dst.plane[p].data = out.plane(p);
        dst.plane[p].stride = out.stride;
        dst.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    return zimg_filter_graph_process(g, &src, &dst, tmp_aligned, nullptr, nullptr, nullptr,
                                     nullptr) == ZIMG_ERROR_SUCCESS;
}

// Values through one of zimg's transfer functions (linear 1.0 = the SDR peak).
std::vector<float> transfer(const std::vector<float>& values, zimg_transfer_characteristics_e from,
                            zimg_transfer_characteristics_e to) {
    // The values become a picture n wide and one high, the same in all three planes. With equal R,
    // G and B and unchanged primaries only the curve acts, so plane 0 alone is the answer. An
    // empty result means failure.
    const int n = static_cast<int>(values.size());
    Graph g = build(rgb_format(n, 1, ZIMG_PIXEL_FLOAT, from, ZIMG_PRIMARIES_BT2020),
                    rgb_format(n, 1, ZIMG_PIXEL_FLOAT, to, ZIMG_PRIMARIES_BT2020));
    if (!g) return {};
    Planes in, out;
    in.make(n, 1, 4);
    out.make(n, 1, 4);
    for (int p = 0; p < 3; ++p) std::memcpy(in.plane(p), values.data(), values.size() * 4);
    if (!run(g.get(), in, out)) return {};
    std::vector<float> result(values.size());
    std::memcpy(result.data(), out.plane(0), result.size() * 4);
    return result;
}

// BT.2390's EETF from a display of `peak` cd/m² to the SDR peak, as a table
// over linear light (1.0: the SDR peak) spaced by cube roots, so that the
// shadows get as many entries as the highlights.
class ToneCurve {
  public:
    bool make(double peak) {
        // The table reaches 10000 cd/m², where PQ ends: about 24.6 times the SDR peak.
        const double top = 10000 / kSdrPeak;
        std::vector<float> x(kSize);
        for (int i = 0; i < kSize; ++i) {
            const double c = double(i) / (kSize - 1);
            // Entry i stands for (i / 4095)³ of the top, so the middle entry is only an eighth of
            // the way up, at about 3.08.
            x[i] = static_cast<float>(c * c * c * top);
        }
        const std::vector<float> pq = transfer(x, ZIMG_TRANSFER_LINEAR, ZIMG_TRANSFER_ST2084);
        const std::vector<float> ends = transfer({static_cast<float>(peak / kSdrPeak), 1.f},
                                                 ZIMG_TRANSFER_LINEAR, ZIMG_TRANSFER_ST2084);
        // A failed transfer gives an empty vector, so the sizes are tested before ends[0] and
        // ends[1] are read.
        if (pq.size() != x.size() || ends.size() != 2) return false;
        // For a 1000 cd/m² source the PQ values are about 0.752 for its peak and 0.654 for the SDR
        // peak. That makes max_lum about 0.87 and the knee ks about 0.805; below the knee light
        // passes unchanged.
        const double source = ends[0], max_lum = ends[1] / ends[0];
        const double ks = 1.5 * max_lum - 0.5;
        std::vector<float> mapped(kSize);
        for (int i = 0; i < kSize; ++i) {
            // In PQ, normalised to the source peak; the knee and the spline as BT.2390 gives them.
            const double e1 = std::min(pq[i] / source, 1.0);
            double e2 = e1;
            if (max_lum < 1 && e1 > ks) {
                // The spline starts at ks with slope 1 and ends flat at max_lum, so it joins the
                // untouched part without a kink. At t = 0 only the ks term is left, at t = 1 only
                // the max_lum term.
                const double t = (e1 - ks) / (1 - ks), t2 = t * t, t3 = t2 * t;
                e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) +
                     (-2 * t3 + 3 * t2) * max_lum;
            }
            mapped[i] = static_cast<float>(e2 * source);
        }
        // Back to linear light, so that a lookup takes and gives the same unit and needs no PQ
        // step per pixel.
        table_ = transfer(mapped, ZIMG_TRANSFER_ST2084, ZIMG_TRANSFER_LINEAR);
        top_ = top;
        return table_.size() == x.size();
    }

    // Undoes the table's cubic spacing with a cube root and interpolates between two entries.
    // Linear 1.0 falls near entry 1407 of 4095. Light above the table's top gets the last entry.
    float operator()(float v) const {
        // Written as a negation so that NaN gives 0 as well as zero and negative light.
        if (!(v > 0)) return 0;
        const double c = std::cbrt(std::min(v / top_, 1.0)) * (kSize - 1);
        // At the very top c is 4095; holding i at 4094 makes t 1 and keeps table_[i + 1] inside
        // the table.
        const int i = std::min(static_cast<int>(c), kSize - 2);
        const double t = c - i;
        return static_cast<float>(table_[i] * (1 - t) + table_[i + 1] * t);
    }

  private:
    static constexpr int kSize = 4096;
    std::vector<float> table_;
    double top_ = 1;
};

}  // namespace

// The set-up and buffers for one kind of picture. Converter::set_up replaces the whole object, so
// the initial values here are the state each set-up starts from.
struct Converter::Impl {
    bool ready = false;
    bool tone_mapped = false;  // PQ or HLG, through zimg; else swscale
    // Three sizes: conv_ is the first frame's own, which fits compares with; coded_ is at least as
    // large and is what swscale converts; frame_ is the part that is sampled and shown, never
    // larger than conv_ once set_up has succeeded.
    int conv_format = -1, conv_width = 0, conv_height = 0;
    int coded_width = 0, coded_height = 0;
    int frame_width = 0, frame_height = 0;

    // swscale, for SDR pictures.
    SwsContext* whole = nullptr;
    AVFrame* rgb = nullptr;
    // Whether rgb holds the current frame's pixels; convert_whole sets it and forget clears it.
    bool rgb_valid = false;
    // Two rows at a time, where that gives exactly the whole frame's pixels.
    SwsContext* pair = nullptr;
    AVFrame* pair_rgb = nullptr;
    // The even row whose pair is in pair_rgb, or -1 for none.
    int64_t pair_row = -1;
    // Set only by check_pairs, after each shown row has matched.
    bool rows = false;
    int chroma_shift = 0;
    int sws_cs = -1;
    bool sws_full = false;

    // zimg and the tone curve, for PQ and HLG pictures: the picture is
    // sampled first (4:4:4, 16 bits), so only cell-sized pictures are
    // converted.
    zimg_image_format yuv{};
    zimg_transfer_characteristics_e hdr_transfer = ZIMG_TRANSFER_ST2084;
    zimg_color_primaries_e hdr_primaries = ZIMG_PRIMARIES_BT2020;
    ToneCurve curve;
    int log2_cw = 0, log2_ch = 0;
    bool wide = false;  // samples of more than 8 bits
    // The size that the graphs and the three Planes were last made for.
    int graph_w = 0, graph_h = 0;
    Graph to_linear, to_sdr;
    Planes samples, linear, out;
    std::vector<uint16_t> yuv_row;
    std::vector<uint8_t> packed;

    // swscale's and FFmpeg's free functions take null, so a set-up that stopped half way is
    // cleaned up too.
    ~Impl() {
        sws_freeContext(pair);
        sws_freeContext(whole);
        av_frame_free(&pair_rgb);
        av_frame_free(&rgb);
    }

    bool set_up(const AVFrame* f, int cw, int ch, Size stored, const AVStream* st);
    bool set_up_swscale(const AVFrame* f, const AVPixFmtDescriptor* d);
    bool set_up_tone_mapping(const AVFrame* f, const AVPixFmtDescriptor* d, const AVStream* st);
    void tag(SwsContext* c) const;
    void check_pairs(const AVFrame* f);
    bool convert_pair(const AVFrame* f, int64_t y);
    void convert_whole(const AVFrame* f);
    const uint8_t* row(const AVFrame* f, int64_t sy);
    const uint8_t* yuv_row_of(const AVFrame* f, int64_t q);
    bool make_graphs(int w, int h);
    bool tone_map(const AVFrame* f, const Orientation& o, int w, int h, uint8_t* dst, size_t step);
};

bool Converter::Impl::set_up(const AVFrame* f, int cw, int ch, Size stored, const AVStream* st) {
    coded_width = cw;
    coded_height = ch;
    conv_format = f->format;
    conv_width = f->width;
    conv_height = f->height;
    // The coded size is raised to the frame's own, so a zero or too small value from the caller
    // still covers the whole frame.
    if (coded_width < conv_width) coded_width = conv_width;
    if (coded_height < conv_height) coded_height = conv_height;
    frame_width = stored.width;
    frame_height = stored.height;
    if (frame_width < 1 || frame_height < 1 || frame_width > conv_width ||
        frame_height > conv_height)
        return false;
    const auto format = static_cast<AVPixelFormat>(conv_format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // When set_up_tone_mapping refuses the layout or cannot build its graphs, the picture goes on
    // to swscale below and is shown without a tone curve.
    if (d && (f->color_trc == AVCOL_TRC_SMPTE2084 || f->color_trc == AVCOL_TRC_ARIB_STD_B67) &&
        set_up_tone_mapping(f, d, st)) {
        tone_mapped = true;
        ready = true;
        return true;
    }
    // Both values must be in place before set_up_swscale, whose calls to tag read them.
    sws_cs = sws_matrix(f->colorspace);
    sws_full = full_range(f);
    return set_up_swscale(f, d);
}

// The tagged matrix and range on a context; untagged pictures and those
// tagged as swscale assumes anyway keep it untouched.
void Converter::Impl::tag(SwsContext* c) const {
    int *inv = nullptr, *table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(c, &inv, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0)
        return;
    // SWS_CS_DEFAULT is BT.601, so pictures tagged with that matrix need no change.
    const bool matrix = sws_cs >= 0 && sws_cs != SWS_CS_DEFAULT;
    // src_range is already set where swscale took full range from a YUVJ format, and then there is
    // nothing to add.
    const bool range = sws_full && !src_range;
    if (!matrix && !range) return;
    // The call sets all values at once, so those that stay are handed back as they were read.
    sws_setColorspaceDetails(c, matrix ? sws_getCoefficients(sws_cs) : inv, range ? 1 : src_range,
                             table, dst_range, brightness, contrast, saturation);
}

bool Converter::Impl::set_up_swscale(const AVFrame* f, const AVPixFmtDescriptor* d) {
    const auto format = static_cast<AVPixelFormat>(conv_format);
    whole =
        sws_getCachedContext(whole, coded_width, coded_height, format, coded_width, coded_height,
                             AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!whole) return false;
    tag(whole);
    rgb = av_frame_alloc();
    if (!rgb) return false;
    rgb->format = AV_PIX_FMT_BGR24;
    rgb->width = coded_width;
    rgb->height = coded_height;
    if (av_frame_get_buffer(rgb, 32) != 0) return false;
    // The whole-frame path works from here on. Each return below is therefore true: failing to get
    // the two-row path is no error, it just leaves rows false.
    ready = true;

    // Two-row conversions serve only where each pair of rows converts on its
    // own (planar YUV without alpha, chroma rows at most halved), and only if
    // they give this first picture's pixels exactly; else pictures go whole.
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                     AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->nb_components != 3 || d->log2_chroma_h > 1 ||
        coded_height % 2 != 0)
        return true;
    chroma_shift = d->log2_chroma_h;
    // A context two rows high cannot see the chroma of neighbouring pairs. Where swscale blends
    // across pairs in the whole frame, check_pairs finds the difference and the pair path stays
    // off.
    pair = sws_getContext(coded_width, 2, format, coded_width, 2, AV_PIX_FMT_BGR24, SWS_BICUBIC,
                          nullptr, nullptr, nullptr);
    pair_rgb = av_frame_alloc();
    if (!pair || !pair_rgb) return true;
    tag(pair);
    pair_rgb->format = AV_PIX_FMT_BGR24;
    pair_rgb->width = coded_width;
    pair_rgb->height = 2;
    if (av_frame_get_buffer(pair_rgb, 32) != 0) return true;
    check_pairs(f);
    return true;
}

// Two-row conversions serve if they give `f`'s pixels exactly.
void Converter::Impl::check_pairs(const AVFrame* f) {
    // This leaves rgb holding `f`'s pixels and marked valid, so forget is due before another frame
    // is converted.
    convert_whole(f);
    // Only the shown width is compared; padding columns up to the coded width may differ.
    const size_t bytes = static_cast<size_t>(frame_width) * 3;
    for (int y = 0; y < frame_height; y += 2) {
        if (!convert_pair(f, y)) return;
        for (int k = 0; k < 2 && y + k < frame_height; ++k)
            if (std::memcmp(pair_rgb->data[0] + k * pair_rgb->linesize[0],
                            rgb->data[0] + static_cast<size_t>(y + k) * rgb->linesize[0],
                            bytes) != 0)
                return;
    }
    pair_row = -1;
    rows = true;
}

// `y` must be even. swscale is told that the slice starts at row 0, so the plane pointers move
// instead: with halved chroma, y = 6 starts at luma row 6 and chroma row 3.
bool Converter::Impl::convert_pair(const AVFrame* f, int64_t y) {
    const uint8_t* src[4] = {};
    for (int p = 0; p < 3; ++p) {
        const int64_t r = p == 0 ? y : y >> chroma_shift;
        src[p] = f->data[p] + r * f->linesize[p];
    }
    if (sws_scale(pair, src, f->linesize, 0, 2, pair_rgb->data, pair_rgb->linesize) != 2)
        return false;
    // Recorded only after a full conversion, so a failed one is not taken for a cached pair.
    pair_row = y;
    return true;
}

// The returned pointer holds only until the next call, which may overwrite the pair buffer.
const uint8_t* Converter::Impl::row(const AVFrame* f, int64_t sy) {
    if (rows) {
        // Clearing the lowest bit finds the pair: row 7 is the second row of pair 6. Asking for
        // both rows in turn converts them once.
        const int64_t y = sy & ~int64_t{1};
        if (pair_row != y) convert_pair(f, y);
        return pair_rgb->data[0] + (sy - y) * pair_rgb->linesize[0];
    }
    convert_whole(f);
    return rgb->data[0] + sy * rgb->linesize[0];
}

void Converter::Impl::convert_whole(const AVFrame* f) {
    // The flag, not `f`, decides whether the pixels are current; without forget a new frame would
    // show the old picture.
    if (rgb_valid) return;
    sws_scale(whole, f->data, f->linesize, 0, coded_height, rgb->data, rgb->linesize);
    rgb_valid = true;
}

bool Converter::Impl::set_up_tone_mapping(const AVFrame* f, const AVPixFmtDescriptor* d,
                                          const AVStream* st) {
    // Planar YUV in three planes, native byte order, no alpha.
    if ((d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                     AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_BE |
                     AV_PIX_FMT_FLAG_FLOAT)) ||
        !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->nb_components != 3)
        return false;
    // yuv_row_of copies samples as they lie, one component per plane. A nonzero shift would mean
    // that the value does not start at bit 0, and more than 16 bits would not fit.
    for (int c = 0; c < 3; ++c)
        if (d->comp[c].plane != c || d->comp[c].shift != 0 || d->comp[c].depth > 16) return false;
    const int depth = d->comp[0].depth;
    wide = depth > 8;
    log2_cw = d->log2_chroma_w;
    log2_ch = d->log2_chroma_h;
    hdr_transfer =
        f->color_trc == AVCOL_TRC_SMPTE2084 ? ZIMG_TRANSFER_ST2084 : ZIMG_TRANSFER_ARIB_B67;
    hdr_primaries = zimg_primaries(f->color_primaries);
    // Width and height are filled in by make_graphs. Subsampling keeps its default of none,
    // because yuv_row_of has already given each pixel its chroma.
    zimg_image_format_default(&yuv, ZIMG_API_VERSION);
    // 8-bit samples are widened to 16-bit words too; depth still tells zimg how many of the bits
    // count.
    yuv.pixel_type = ZIMG_PIXEL_WORD;
    yuv.depth = static_cast<unsigned>(depth);
    yuv.color_family = ZIMG_COLOR_YUV;
    yuv.matrix_coefficients = zimg_matrix(f->colorspace);
    yuv.transfer_characteristics = hdr_transfer;
    yuv.color_primaries = hdr_primaries;
    yuv.pixel_range = full_range(f) ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    const double peak = hdr_transfer == ZIMG_TRANSFER_ARIB_B67 ? kDefaultPeak : content_peak(f, st);
    // The lower bound gives a source no brighter than the SDR peak a max_lum of 1, which leaves
    // its light unchanged. The upper bound is the end of PQ and of the table.
    if (!curve.make(std::clamp(peak, kSdrPeak, 10000.0))) return false;
    // A picture of one pixel proves the graphs can be built.
    return make_graphs(1, 1);
}

bool Converter::Impl::make_graphs(int w, int h) {
    // Pictures of the same size reuse graphs and buffers; another size rebuilds both.
    if (to_linear && to_sdr && w == graph_w && h == graph_h) return true;
    zimg_image_format from = yuv;
    from.width = static_cast<unsigned>(w);
    from.height = static_cast<unsigned>(h);
    // The picture keeps its own primaries up to the tone curve; to_sdr turns them into BT.709
    // afterwards.
    to_linear =
        build(from, rgb_format(w, h, ZIMG_PIXEL_FLOAT, ZIMG_TRANSFER_LINEAR, hdr_primaries));
    // The SDR picture as a screen shows it: sRGB's curve measured closer to
    // the browser's than BT.709's inverse camera curve.
    to_sdr =
        build(rgb_format(w, h, ZIMG_PIXEL_FLOAT, ZIMG_TRANSFER_LINEAR, hdr_primaries),
              rgb_format(w, h, ZIMG_PIXEL_BYTE, ZIMG_TRANSFER_IEC_61966_2_1, ZIMG_PRIMARIES_BT709));
    // If either graph is missing, the test at the top fails next time and both are built again.
    if (!to_linear || !to_sdr) return false;
    graph_w = w;
    graph_h = h;
    // Bytes per sample: 16-bit YUV in, float for linear light, 8 bits for the SDR result.
    samples.make(w, h, 2);
    linear.make(w, h, 4);
    out.make(w, h, 1);
    return true;
}

// Stored row q as Y, Cb, Cr triples of 16 bits, the chroma of each pixel's
// own chroma sample.
const uint8_t* Converter::Impl::yuv_row_of(const AVFrame* f, int64_t q) {
    yuv_row.resize(static_cast<size_t>(frame_width) * 3);
    // With 4:2:0, row 5 takes chroma row 2 and pixel 7 takes chroma sample 3.
    const int64_t cq = q >> log2_ch;
    const uint8_t* y = f->data[0] + q * f->linesize[0];
    const uint8_t* u = f->data[1] + cq * f->linesize[1];
    const uint8_t* v = f->data[2] + cq * f->linesize[2];
    uint16_t* o = yuv_row.data();
    if (wide) {
        // linesize counts bytes, so the row offsets are applied before the pointers become 16-bit
        // ones.
        const auto* y16 = reinterpret_cast<const uint16_t*>(y);
        const auto* u16 = reinterpret_cast<const uint16_t*>(u);
        const auto* v16 = reinterpret_cast<const uint16_t*>(v);
        for (int p = 0; p < frame_width; ++p, o += 3) {
            o[0] = y16[p];
            o[1] = u16[p >> log2_cw];
            o[2] = v16[p >> log2_cw];
        }
    } else {
        for (int p = 0; p < frame_width; ++p, o += 3) {
            o[0] = y[p];
            o[1] = u[p >> log2_cw];
            o[2] = v[p >> log2_cw];
        }
    }
    // The same buffer serves each call, so a row must be used up before the next is asked for.
    return reinterpret_cast<const uint8_t*>(yuv_row.data());
}

// Samples the picture down to w × h first, so the costly float steps run only on pixels that are
// shown. `dst` needs h rows, `step` bytes apart, each with room for 3 × w bytes.
bool Converter::Impl::tone_map(const AVFrame* f, const Orientation& o, int w, int h, uint8_t* dst,
                               size_t step) {
    if (!make_graphs(w, h)) return false;
    // Nearest samples at the places the SDR path takes them, then planar.
    packed.resize(static_cast<size_t>(w) * h * 6);
    sample_oriented<6>(
        frame_width, frame_height, o, w, h, [&](int64_t q) { return yuv_row_of(f, q); },
        packed.data(), static_cast<size_t>(w) * 6);
    // zimg wants separate planes, so the packed triples are split; rows go through row() because
    // of the padding in each stride.
    for (int y = 0; y < h; ++y) {
        const auto* s =
            reinterpret_cast<const uint16_t*>(packed.data()) + static_cast<size_t>(y) * w * 3;
        auto* py = reinterpret_cast<uint16_t*>(samples.row(0, y));
        auto* pu = reinterpret_cast<uint16_t*>(samples.row(1, y));
        auto* pv = reinterpret_cast<uint16_t*>(samples.row(2, y));
        for (int x = 0; x < w; ++x, s += 3) {
            py[x] = s[0];
            pu[x] = s[1];
            pv[x] = s[2];
        }
    }
    if (!run(to_linear.get(), samples, linear)) return false;
    // The tone curve on the brightest component keeps every colour's hue and
    // brings it inside the SDR range.
    for (int y = 0; y < h; ++y) {
        auto* r = reinterpret_cast<float*>(linear.row(0, y));
        auto* g = reinterpret_cast<float*>(linear.row(1, y));
        auto* b = reinterpret_cast<float*>(linear.row(2, y));
        for (int x = 0; x < w; ++x) {
            const float m = std::max({r[x], g[x], b[x]});
            // Pixels without a positive component stay as they are, which also avoids a division
            // by zero.
            if (!(m > 0)) continue;
            // One factor for all three keeps their ratios. With a 1000 cd/m² peak, a red of 2.463
            // maps to 1.0, so k is about 0.406 and a green of 1.23 beside it becomes 0.5.
            const float k = curve(m) / m;
            r[x] *= k;
            g[x] *= k;
            b[x] *= k;
        }
    }
    if (!run(to_sdr.get(), linear, out)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* r = out.row(0, y);
        const uint8_t* g = out.row(1, y);
        const uint8_t* b = out.row(2, y);
        uint8_t* d = dst + static_cast<size_t>(y) * step;
        for (int x = 0; x < w; ++x, d += 3) {
            // zimg's planes are R, G, B; OpenCV's pixels are B, G, R.
            d[0] = b[x];
            d[1] = g[x];
            d[2] = r[x];
        }
    }
    return true;
}

Converter::Converter() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it.
Converter::~Converter() = default;
// A moved-from converter has no Impl; set_up or an assignment must give it one before any other
// method is called.
Converter::Converter(Converter&&) noexcept = default;
Converter& Converter::operator=(Converter&&) noexcept = default;

bool Converter::set_up(const AVFrame* first, int coded_width, int coded_height, Size stored,
                       const AVStream* st) {
    // Starting from a fresh Impl drops the contexts, cached pixels and graphs of the set-up
    // before.
    impl_ = std::make_unique<Impl>();
    if (impl_->set_up(first, coded_width, coded_height, stored, st)) return true;
    impl_->ready = false;
    return false;
}

bool Converter::ready() const {
    return impl_->ready;
}

// Only format and size are compared. The first frame's colour tags and peak stay in force until
// the next set_up.
bool Converter::fits(const AVFrame* f) const {
    const Impl& r = *impl_;
    return f->format == r.conv_format && f->width == r.conv_width && f->height == r.conv_height;
}

// Marks the cached pixels as stale but keeps the buffers and contexts for the next frame.
void Converter::forget() {
    impl_->rgb_valid = false;
    impl_->pair_row = -1;
}

bool Converter::sample(const AVFrame* f, const Orientation& o, int w, int h, uint8_t* dst,
                       size_t step) {
    Impl& r = *impl_;
    if (r.tone_mapped) return r.tone_map(f, o, w, h, dst, step);
    // Rows are converted as the sampler asks for them: by pairs where rows is set, otherwise the
    // whole frame at the first request.
    sample_oriented(
        r.frame_width, r.frame_height, o, w, h, [&](int64_t sy) { return r.row(f, sy); }, dst,
        step);
    return true;
}

bool Converter::picture(const AVFrame* f, const Orientation& o, cv::Mat& out) {
    Impl& r = *impl_;
    if (r.tone_mapped) {
        const Size turned = turned_size(Size{r.frame_width, r.frame_height}, o);
        out.create(turned.height, turned.width, CV_8UC3);
        return r.tone_map(f, o, turned.width, turned.height, out.data, out.step);
    }
    r.convert_whole(f);
    // This Mat is only a view of rgb's memory, cropped to the shown size. `out` must get its own
    // pixels, since the next conversion overwrites these.
    const cv::Mat stored(r.frame_height, r.frame_width, CV_8UC3, r.rgb->data[0],
                         static_cast<size_t>(r.rgb->linesize[0]));
    if (o.upright()) {
        stored.copyTo(out);
        return true;
    }
    cv::Mat turned;
    // A quarter turn is a transpose followed by the mirrors that remain.
    if (o.swap_axes) {
        cv::transpose(stored, turned);
        // Display X follows stored rows, display Y stored columns.
        const bool fx = o.mirror_y, fy = o.mirror_x;
        if (fx || fy)
            cv::flip(turned, out, fx && fy ? -1 : fx ? 1 : 0);
        else
            out = turned;
    } else {
        // OpenCV's flip codes: -1 mirrors both axes, 1 left to right, 0 top to bottom.
        cv::flip(stored, out, o.mirror_x && o.mirror_y ? -1 : o.mirror_x ? 1 : 0);
    }
    return true;
}

// False for tone-mapped pictures as well, since only the swscale set-up can turn rows on.
bool Converter::converts_rows() const {
    return impl_->rows;
}

}  // namespace video
