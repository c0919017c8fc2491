// Pango lays the text out (fontconfig's fallback, HarfBuzz's shaping, the
// bidirectional algorithm, grapheme clusters) and Cairo draws its coverage.
#include "engine/typeset.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace text {

namespace {

// Deleter that drops one GObject reference, so a unique_ptr can own what Pango's constructor
// functions return. The pointer must hold a reference of its own; wrapping a borrowed one would
// release somebody else's.
template <typename T>
struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GUnref<PangoLayout>>;

struct FontDescFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDescPtr = std::unique_ptr<PangoFontDescription, FontDescFree>;

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternFree>;

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Reads the first value stored under `object` and gives "" when there is none, so callers test for
// emptiness only. The characters belong to the pattern; the copy into a std::string lets the
// result outlive it.
std::string pattern_string(const FcPattern* p, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || !value) return "";
    return reinterpret_cast<const char*>(value);
}

// The installed face fontconfig gives for `wanted`, as "Family Style".
PatternPtr best_match(FcConfig* config, const FcPattern* wanted) {
    // The substitutions below edit the pattern they are given, so they work on a duplicate and
    // `wanted` keeps just what was asked for. FcFontMatch expects both to have run, the
    // configuration's rules before the defaults. Its result is a new pattern that the caller owns.
    PatternPtr p(FcPatternDuplicate(wanted));
    if (!p) return nullptr;
    FcConfigSubstitute(config, p.get(), FcMatchPattern);
    FcDefaultSubstitute(p.get());
    FcResult result = FcResultNoMatch;
    return PatternPtr(FcFontMatch(config, p.get(), &result));
}

// A family name as fontconfig compares them: letter case and blanks aside.
std::string folded(const std::string& name) {
    std::string out;
    // The cast to unsigned char matters: bytes of non-ASCII names can be negative as char, which
    // std::tolower does not accept. "DejaVu Sans" and "dejavusans" both come out as "dejavusans".
    for (const char c : name)
        if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Tells a real hit from a substitute. Fontconfig answers an unknown family with the nearest font
// it has, so a match alone does not show that the family is installed; its name has to be
// compared.
bool has_family(const FcPattern* match, const std::string& family) {
    const std::string wanted = folded(family);
    // The generic families stand for whatever the configuration gives them.
    for (const char* generic : {"sans-serif", "sans", "serif", "monospace", "mono", "emoji",
                                "system-ui", "cursive", "fantasy", "math"})
        if (wanted == generic) return true;
    FcChar8* value = nullptr;
    // A font can carry several family names, for example one per language, so each index is tried
    // until fontconfig reports no more.
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i)
        if (folded(reinterpret_cast<const char*>(value)) == wanted) return true;
    return false;
}

// Pango's description of a fontconfig pattern's family, weight and slant.
FontDescPtr description_of(const FcPattern* p) {
    FontDescPtr d(pango_font_description_new());
    pango_font_description_set_family(d.get(), pattern_string(p, FC_FAMILY).c_str());
    // Fontconfig and Pango count weight on different scales: bold is 200 in the first and 700 in
    // the second, hence the conversion. A pattern without a weight or slant leaves the
    // description's normal value in place.
    int weight = 0;
    if (FcPatternGetInteger(p, FC_WEIGHT, 0, &weight) == FcResultMatch)
        pango_font_description_set_weight(d.get(),
                                          static_cast<PangoWeight>(FcWeightToOpenType(weight)));
    int slant = 0;
    // Oblique is the larger of fontconfig's two slant constants (110 against 100), so it has to be
    // tested first; the italic test would accept it as well.
    if (FcPatternGetInteger(p, FC_SLANT, 0, &slant) == FcResultMatch)
        pango_font_description_set_style(d.get(), slant >= FC_SLANT_OBLIQUE  ? PANGO_STYLE_OBLIQUE
                                                  : slant >= FC_SLANT_ITALIC ? PANGO_STYLE_ITALIC
                                                                             : PANGO_STYLE_NORMAL);
    return d;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Decides whether open() treats the setting as a file or as a family name. Any slash makes it a
// path; otherwise the text from the last dot must be a known font extension, in either letter
// case. "Foo.TTF" is a path, while "Foo 1.5" yields ".5" and stays a name.
bool looks_like_path(const std::string& font) {
    if (font.find('/') != std::string::npos) return true;
    const size_t dot = font.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = font.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc" || ext == ".pfb" ||
           ext == ".woff" || ext == ".woff2";
}

}  // namespace

// The Pango state behind one Typesetter. layout() and each_glyph() do not take the lock
// themselves: each public method that uses them takes it first and keeps it while it uses the
// layout. The mutex is not recursive, so a public method must not call another one while holding
// it.
struct Typesetter::Impl {
    // Members are destroyed in reverse order of declaration, so the context goes before the map it
    // was created from.
    std::unique_ptr<PangoFontMap, GUnref<PangoFontMap>> font_map;
    std::unique_ptr<PangoContext, GUnref<PangoContext>> context;
    FontDescPtr face;
    // Pango's objects are not for several threads at once.
    mutable std::mutex lock;

    // Builds a fresh one-line layout, so no text or size carries over between calls. Sizes below 1
    // px are raised to 1.
    LayoutPtr layout(const std::string& utf8, double px) const {
        LayoutPtr l(pango_layout_new(context.get()));
        FontDescPtr d(pango_font_description_copy(face.get()));
        // An absolute size is in device units, not points, so no screen resolution enters into it.
        // Pango counts 1024 units to the pixel: 24 px becomes 24576.
        pango_font_description_set_absolute_size(d.get(), std::max(px, 1.0) * PANGO_SCALE);
        pango_layout_set_font_description(l.get(), d.get());
        // With automatic direction off, the base direction is the context's, which open() sets to
        // left-to-right. A line that starts with Hebrew or Arabic therefore still runs from the
        // left, though its words are shaped right-to-left.
        pango_layout_set_auto_dir(l.get(), FALSE);
        pango_layout_set_single_paragraph_mode(l.get(), TRUE);
        // Pango takes valid UTF-8 only.
        if (g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) {
            pango_layout_set_text(l.get(), utf8.data(), static_cast<int>(utf8.size()));
        } else {
            // The check above also fails on an embedded NUL byte, so such text comes here too.
            // Pango copies the text it is given, so `valid` may go out of scope.
            const std::string valid = drawable_utf8(utf8);
            pango_layout_set_text(l.get(), valid.data(), static_cast<int>(valid.size()));
        }
        return l;
    }

    // Calls f(glyph, byte offset of its cluster in the layout's text, x in pixels, right-to-left)
    // for each glyph in visual order. Within a right-to-left run the offsets therefore fall as x
    // grows.
    template <typename F>
    void each_glyph(PangoLayout* l, F&& f) const {
        PangoLayoutIter* iter = pango_layout_get_iter(l);
        do {
            PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
            // Pango marks the end of a line with a null run. In a do-while, `continue` jumps to
            // the condition, so the iterator still moves on.
            if (!run) continue;
            PangoRectangle logical;
            pango_layout_iter_get_run_extents(iter, nullptr, &logical);
            int x = logical.x;
            const bool rtl = run->item->analysis.level % 2 == 1;
            for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
                const PangoGlyphInfo& g = run->glyphs->glyphs[i];
                // log_clusters counts bytes from the start of the run's item; adding the item's
                // offset makes it a position in the whole text. x_offset shifts only this glyph,
                // while the width below advances the pen. The pen stays in Pango units, so
                // rounding cannot build up along the line.
                f(g.glyph, static_cast<size_t>(run->item->offset + run->glyphs->log_clusters[i]),
                  static_cast<double>(x + g.geometry.x_offset) / PANGO_SCALE, rtl);
                x += g.geometry.width;
            }
        } while (pango_layout_iter_next_run(iter));
        pango_layout_iter_free(iter);
    }
};

Typesetter::Typesetter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which this file alone defines.
Typesetter::~Typesetter() = default;

// Settles on a pattern first, from a file or a name, and then builds the Pango objects from it. A
// font that cannot be found is no failure: the default face takes its place and found_ records it.
// Problems are returned only when fontconfig or Pango cannot supply the basics.
platform::Result<std::unique_ptr<Typesetter>> Typesetter::open(const std::string& font) {
    auto fail = [](const std::string& why) {
        return platform::Problem{platform::Problem::Kind::kBadInput, why};
    };
    if (!FcInit()) return fail("fontconfig could not load its configuration");
    FcConfig* config = FcConfigGetCurrent();

    const std::string asked = font.empty() ? kDefaultFace : font;
    PatternPtr wanted;
    bool found = false;
    if (!font.empty() && looks_like_path(font)) {
        int count = 0;
        if (is_file(font) &&
            FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(font.c_str()))) {
            // Index 0 takes the first face, which for a collection such as .ttc is the only one
            // used. The file was added to the configuration just before, so that later matching
            // can find the family read here.
            wanted.reset(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(font.c_str()), 0, nullptr,
                                         &count));
            found = wanted && !pattern_string(wanted.get(), FC_FAMILY).empty();
        }
    } else {
        // The name may carry fontconfig properties, as in "DejaVu Sans:bold"; they stay in
        // `wanted` and reach Pango through description_of().
        wanted.reset(FcNameParse(reinterpret_cast<const FcChar8*>(asked.c_str())));
        const std::string family = wanted ? pattern_string(wanted.get(), FC_FAMILY) : "";
        if (!family.empty()) {
            PatternPtr match = best_match(config, wanted.get());
            found = match && has_family(match.get(), family);
        }
    }
    if (!found) wanted.reset(FcNameParse(reinterpret_cast<const FcChar8*>(kDefaultFace)));
    if (!wanted) return fail("fontconfig could not read a font name");

    auto impl = std::make_unique<Impl>();
    impl->font_map.reset(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    if (!impl->font_map) return fail("no font map for FreeType fonts");
    // The configuration that holds a font file given by path.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl->font_map.get()), config);
    impl->context.reset(pango_font_map_create_context(impl->font_map.get()));
    // Gray antialiasing gives one coverage value per pixel, which suits the 8-bit mask render()
    // fills. With metric hinting off, advances are not rounded to whole pixels. The context keeps
    // its own copy of the options, so they are destroyed right after.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(impl->context.get(), options);
    cairo_font_options_destroy(options);
    pango_context_set_base_dir(impl->context.get(), PANGO_DIRECTION_LTR);
    impl->face = description_of(wanted.get());

    std::unique_ptr<Typesetter> t(new Typesetter(std::move(impl)));
    t->found_ = found;
    // face_ reports the font fontconfig really picks, which can differ from the name asked for,
    // with the style appended: "DejaVu Sans" and "Bold" give "DejaVu Sans Bold".
    PatternPtr used = best_match(config, wanted.get());
    t->face_ = used ? pattern_string(used.get(), FC_FAMILY) : kDefaultFace;
    const std::string style = used ? pattern_string(used.get(), FC_STYLE) : "";
    if (!style.empty()) t->face_ += " " + style;
    return t;
}

// Uses the logical extents, the sum of the advances, so blanks at the ends count although they
// leave no ink.
int Typesetter::width(const std::string& utf8, double px) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout(utf8, px);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(l.get(), nullptr, &logical);
    return logical.width;
}

int Typesetter::ascent(double px) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout("X", px);
    // Half a unit's worth of pixel is added to round to the nearest: a baseline at 23142 units
    // (22.6 px) gives (23142 + 512) / 1024 = 23.
    return (pango_layout_get_baseline(l.get()) + PANGO_SCALE / 2) / PANGO_SCALE;
}

double Typesetter::ink_above_baseline(const std::string& utf8, double px) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout(utf8, px);
    PangoRectangle ink;
    pango_layout_get_extents(l.get(), &ink, nullptr);
    // Baseline and ink.y are both measured downwards from the layout's top, so the difference is
    // the height of the ink. A baseline at 20480 and ink from 5120 give 15 px.
    return static_cast<double>(pango_layout_get_baseline(l.get()) - ink.y) / PANGO_SCALE;
}

// Draws into a scratch surface of the mask's size, then merges it into the mask. `origin` is the
// left end of the baseline; ink outside the mask is cut off.
void Typesetter::render(cv::Mat& mask, const std::string& utf8, double px,
                        cv::Point2d origin) const {
    CV_Assert(mask.type() == CV_8UC1);
    if (mask.empty() || utf8.empty()) return;
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout(utf8, px);
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_A8, mask.cols, mask.rows));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
    {
        std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
        pango_cairo_update_layout(cr.get(), l.get());
        // Pango draws a layout from its top left corner, so the baseline's depth is taken off:
        // origin.y 100 with a baseline at 23 px starts at 77.
        cairo_move_to(
            cr.get(), origin.x,
            origin.y - static_cast<double>(pango_layout_get_baseline(l.get())) / PANGO_SCALE);
        pango_cairo_show_layout(cr.get(), l.get());
    }
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    // Cairo pads its rows, so the stride can exceed the width: 10 columns take 12 bytes. Rows must
    // be stepped by it.
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < mask.rows; ++y) {
        uint8_t* out = mask.ptr<uint8_t>(y);
        const unsigned char* in = data + static_cast<ptrdiff_t>(y) * stride;
        // Keeping the larger value lets several texts share one mask: overlaps neither add up nor
        // erase what was drawn before.
        for (int x = 0; x < mask.cols; ++x) out[x] = std::max<uint8_t>(out[x], in[x]);
    }
}

// Byte offsets at which a cursor may stand, that is, where the text can be cut without splitting a
// grapheme. The size of 10 is arbitrary, since the boundaries do not depend on it.
std::vector<size_t> Typesetter::cluster_starts(const std::string& utf8) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout(utf8, 10);
    const char* text = pango_layout_get_text(l.get());
    int n = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(l.get(), &n);
    std::vector<size_t> starts;
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        if (attrs[i].is_cursor_position) starts.push_back(static_cast<size_t>(p - text));
        // Pango gives one attribute more than there are characters, for the end of the text. The
        // test holds p at the terminator for that entry, so the text's length is the last offset:
        // "e" plus a combining accent (3 bytes) gives 0 and 3.
        if (*p) p = g_utf8_next_char(p);
    }
    return starts;
}

std::vector<GlyphPlace> Typesetter::glyphs(const std::string& utf8, double px) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout(utf8, px);
    std::vector<GlyphPlace> out;
    impl_->each_glyph(l.get(), [&](PangoGlyph, size_t cluster, double x, bool rtl) {
        out.push_back({cluster, x, rtl});
    });
    return out;
}

std::vector<char32_t> Typesetter::missing_glyphs(const std::string& utf8, double px) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    const LayoutPtr l = impl_->layout(utf8, px);
    std::vector<char32_t> out;
    if (pango_layout_get_unknown_glyphs_count(l.get()) == 0) return out;
    std::set<char32_t> seen;
    std::vector<std::pair<size_t, char32_t>> found;
    impl_->each_glyph(l.get(), [&](PangoGlyph g, size_t cluster, double, bool) {
        if (!(g & PANGO_GLYPH_UNKNOWN_FLAG)) return;
        // For a character no font covers, Pango stores the code point itself with a flag bit set;
        // clearing the flag gives the character back. `seen` lets each one be reported once.
        const char32_t c = g & ~PANGO_GLYPH_UNKNOWN_FLAG;
        if (seen.insert(c).second) found.push_back({cluster, c});
    });
    // Glyphs arrive in visual order; sorting by cluster offset puts the characters in text order,
    // also for right-to-left runs.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

// Opens each font setting once and shares it. Entries are never removed, so the pointer stays good
// until the program's statics are destroyed. The lock is held while a font opens, so other callers
// wait. A failure leaves the slot null, and the next call tries again.
platform::Result<const Typesetter*> typesetter(const std::string& font) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Typesetter>> open;
    std::lock_guard<std::mutex> hold(lock);
    auto& slot = open[font];
    if (!slot) {
        platform::Result<std::unique_ptr<Typesetter>> made = Typesetter::open(font);
        if (!made) return made.problem();
        slot = std::move(made.value());
    }
    return static_cast<const Typesetter*>(slot.get());
}

// Turns any bytes into valid UTF-8 without control characters; a, FF, b becomes a, U+FFFD, b. The
// result can be longer than the input, as a replacement takes three bytes.
std::string drawable_utf8(const std::string& bytes) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        const char* bad = nullptr;
        g_utf8_validate(p, end - p, &bad);
        // The valid stretch, with its control characters replaced.
        for (const char* q = p; q < bad;) {
            const gunichar c = g_utf8_get_char(q);
            const char* next = g_utf8_next_char(q);
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
                out += kReplacement;
            else
                out.append(q, next);
            q = next;
        }
        if (bad >= end) break;
        // One replacement for each byte that starts no valid sequence (a NUL
        // byte is valid UTF-8 but ends glib's validation too).
        out += kReplacement;
        // Moving on by a single byte guarantees progress and picks up valid text again as early as
        // possible. A three-byte character cut off after two bytes gives two replacements.
        p = bad + 1;
    }
    return out;
}

// Paints `colour` through the mask, whose top left corner lies at `at` on the canvas. `at` may be
// negative or the mask may overhang, because only the part inside both clip and canvas is touched.
// Colour components must lie in 0 to 255, in the canvas's channel order.
void blend_mask(cv::Mat& canvas, const cv::Mat& mask, cv::Point at, const cv::Scalar& colour,
                const cv::Rect& clip) {
    CV_Assert(canvas.type() == CV_8UC3 && mask.type() == CV_8UC1);
    const cv::Rect area =
        cv::Rect(at, mask.size()) & clip & cv::Rect(0, 0, canvas.cols, canvas.rows);
    if (area.empty()) return;
    const int c[3] = {static_cast<int>(colour[0]), static_cast<int>(colour[1]),
                      static_cast<int>(colour[2])};
    for (int y = area.y; y < area.y + area.height; ++y) {
        // Converts canvas coordinates back to the mask's: with at.x = -5 the area starts at canvas
        // column 0, which is mask column 5.
        const uint8_t* m = mask.ptr<uint8_t>(y - at.y) + (area.x - at.x);
        uint8_t* px = canvas.ptr<uint8_t>(y) + static_cast<ptrdiff_t>(area.x) * 3;
        for (int x = 0; x < area.width; ++x, px += 3) {
            const int a = m[x];
            if (a == 0) continue;
            // Adding 127 rounds to the nearest value. Canvas 200, colour 100 and coverage 51 give
            // (40800 + 5100 + 127) / 255 = 180; coverage 255 gives the colour exactly.
            for (int k = 0; k < 3; ++k)
                px[k] = static_cast<uint8_t>((px[k] * (255 - a) + c[k] * a + 127) / 255);
        }
    }
}

}  // namespace text
