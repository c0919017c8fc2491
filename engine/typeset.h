// Text in a real typeface: shaped, laid out in both directions, with
// fallback fonts for every script that an installed font covers, drawn
// anti-aliased. Nothing outside this module sees the layout library.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "platform/result.h"

namespace text {

// The face used when no font is asked for; the package depends on it.
constexpr const char* kDefaultFace = "DejaVu Sans";

// Where the layout put one glyph: `cluster` is the byte offset in the text of
// the characters it draws, `x` its left edge in pixels.
struct GlyphPlace {
    size_t cluster = 0;
    double x = 0;
    bool right_to_left = false;
};

class Typesetter {
  public:
    ~Typesetter();
    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;

    // The face of the header and, when asked, the labels: a font pattern
    // ("Noto Sans CJK JP:bold") or a font file's path; empty: kDefaultFace.
    // A face that is not installed is no failure: face_found() then tells,
    // and face() names what is used instead.
    static platform::Result<std::unique_ptr<Typesetter>> open(const std::string& font);

    bool face_found() const { return found_; }
    const std::string& face() const { return face_; }

    // In pixels, for text `px` pixels high (the em): the shaped width, the
    // face's ascent, and the height of the ink above the baseline.
    int width(const std::string& utf8, double px) const;
    int ascent(double px) const;
    double ink_above_baseline(const std::string& utf8, double px) const;

    // Draws `utf8` into `mask` (8-bit coverage, added to what is there) with
    // the left end of its baseline at `origin`; clipped to the mask.
    void render(cv::Mat& mask, const std::string& utf8, double px, cv::Point2d origin) const;

    // Byte offsets where a cut may fall (grapheme cluster starts, and the end).
    std::vector<size_t> cluster_starts(const std::string& utf8) const;

    // The glyphs as laid out, left to right.
    std::vector<GlyphPlace> glyphs(const std::string& utf8, double px) const;

    // Characters that no installed font has a glyph for, in text order, once each.
    std::vector<char32_t> missing_glyphs(const std::string& utf8, double px) const;

    struct Impl;

  private:
    explicit Typesetter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    bool found_ = true;
    std::string face_;
};

// The run's typesetter for `font`, opened at the first call for that font and
// kept for the rest of the run: fonts are loaded once.
platform::Result<const Typesetter*> typesetter(const std::string& font);

// `bytes` as valid UTF-8 that draws on one line: every byte that is not part
// of a valid sequence, and every control character, becomes U+FFFD.
std::string drawable_utf8(const std::string& bytes);

// Blends `colour` into the BGR `canvas` through the coverage `mask` placed
// with its top left at `at`; only pixels inside `clip` change.
void blend_mask(cv::Mat& canvas, const cv::Mat& mask, cv::Point at, const cv::Scalar& colour,
                const cv::Rect& clip);

}  // namespace text
