#include "engine/typeset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace {

const text::Typesetter& typeface() {
    return *text::typesetter("").value();
}

// The columns that hold ink in `mask`, as [first, last].
std::pair<int, int> ink_columns(const cv::Mat& mask) {
    cv::Mat cols;
    cv::reduce(mask, cols, 0, cv::REDUCE_MAX);
    int first = -1, last = -1;
    for (int x = 0; x < cols.cols; ++x)
        if (cols.at<uint8_t>(0, x) > 64) {
            if (first < 0) first = x;
            last = x;
        }
    return {first, last};
}

TEST(Typeset, RightToLeftNameInsideALeftToRightLine) {
    // Hebrew letters alef, bet, gimel, dalet in a Latin line.
    const std::string hebrew = "\xd7\x90\xd7\x91\xd7\x92\xd7\x93";
    const std::string line = "File: " + hebrew + ".mp4";
    const size_t from = 6, to = from + hebrew.size();
    const double px = 30;
    const auto glyphs = typeface().glyphs(line, px);
    ASSERT_EQ(glyphs.size(), 14u);
    double latin_end = -1, hebrew_min = 1e9, hebrew_max = -1, tail_min = 1e9;
    std::vector<std::pair<size_t, double>> letters;
    for (const auto& g : glyphs) {
        if (g.cluster < from) {
            EXPECT_FALSE(g.right_to_left);
            latin_end = std::max(latin_end, g.x);
        } else if (g.cluster < to) {
            EXPECT_TRUE(g.right_to_left);
            letters.push_back({g.cluster, g.x});
            hebrew_min = std::min(hebrew_min, g.x);
            hebrew_max = std::max(hebrew_max, g.x);
        } else {
            EXPECT_FALSE(g.right_to_left);
            tail_min = std::min(tail_min, g.x);
        }
    }
    // "File: " stays first and ".mp4" last; the letters run right to left.
    EXPECT_LT(latin_end, hebrew_min);
    EXPECT_GT(tail_min, hebrew_max);
    std::sort(letters.begin(), letters.end());
    ASSERT_EQ(letters.size(), 4u);
    for (size_t i = 1; i < letters.size(); ++i) EXPECT_LT(letters[i].second, letters[i - 1].second);

    // The drawing follows the glyph run: each letter drawn alone at its
    // glyph's place inks the columns the whole line inks there.
    cv::Mat whole = cv::Mat::zeros(60, typeface().width(line, px) + 4, CV_8UC1);
    typeface().render(whole, line, px, {0, 40});
    int previous_left = whole.cols;
    for (const auto& [cluster, x] : letters) {
        cv::Mat alone = cv::Mat::zeros(whole.size(), CV_8UC1);
        typeface().render(alone, line.substr(cluster, 2), px, {x, 40});
        const auto [left, right] = ink_columns(alone);
        ASSERT_GE(left, 0) << cluster;
        EXPECT_LT(left, previous_left) << cluster;
        previous_left = left;
        cv::Mat overlap;
        cv::min(alone, whole, overlap);
        EXPECT_GT(cv::sum(overlap)[0], 0.8 * cv::sum(alone)[0]) << cluster;
    }
}

TEST(Typeset, ArabicIsJoined) {
    // Arabic letters drawn together take their joined forms: the word is
    // narrower than its letters set one by one, and has fewer ink gaps.
    const std::string word = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85";  // salam
    int apart = 0;
    for (size_t i = 0; i < word.size(); i += 2) apart += typeface().width(word.substr(i, 2), 30);
    EXPECT_LT(typeface().width(word, 30), apart);
    for (const auto& g : typeface().glyphs(word, 30)) EXPECT_TRUE(g.right_to_left);
}

TEST(Typeset, ClustersAreNeverSplit) {
    struct Case {
        const char* text;
        std::vector<size_t> starts;
    } cases[] = {
        {"ab", {0, 1, 2}},
        {"e\xcc\x81x", {0, 3, 4}},  // e + combining acute
        {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",
         {0, 3, 6, 12, 18}},  // namaste: a virama and a vowel sign stay with their consonants
        {"\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5!", {0, 8, 9}},  // a flag, two code points
    };
    for (const auto& c : cases) EXPECT_EQ(typeface().cluster_starts(c.text), c.starts) << c.text;
}

TEST(Typeset, MissingGlyphsAreFoundOnceEach) {
    // Plane 16's private use: no font has it.
    const std::string none = "\xf4\x8f\xbf\xbd";  // U+10FFFD
    EXPECT_EQ(typeface().missing_glyphs("a" + none + "b" + none, 13),
              std::vector<char32_t>{0x10FFFD});
    // Everything else here some installed font draws.
    EXPECT_TRUE(
        typeface().missing_glyphs("abc \xd0\x96 \xe6\x9d\xb1 \xd8\xb3 \xe0\xa4\xa8", 13).empty());
}

TEST(Typeset, UnknownFaceFallsBackAndSaysWhich) {
    const auto unknown = text::Typesetter::open("No Such Face At All");
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(unknown.value()->face_found());
    EXPECT_EQ(unknown.value()->face().rfind(text::kDefaultFace, 0), 0u) << unknown.value()->face();
    const auto missing_file = text::Typesetter::open("/no/such/font.ttf");
    ASSERT_TRUE(missing_file.ok());
    EXPECT_FALSE(missing_file.value()->face_found());

    // Generic families and names written otherwise are found.
    for (const char* name : {"monospace", "serif", "dejavu sans", "DejaVuSans:italic"}) {
        const auto t = text::Typesetter::open(name);
        ASSERT_TRUE(t.ok());
        EXPECT_TRUE(t.value()->face_found()) << name;
    }
    EXPECT_EQ(text::Typesetter::open("monospace").value()->face(), "DejaVu Sans Mono Book");

    // A pattern and the same face's file give the same face and widths.
    const auto serif = text::Typesetter::open("DejaVu Serif:bold");
    const auto file =
        text::Typesetter::open("/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf");
    ASSERT_TRUE(serif.ok() && file.ok());
    EXPECT_TRUE(serif.value()->face_found());
    EXPECT_TRUE(file.value()->face_found());
    EXPECT_EQ(serif.value()->face(), "DejaVu Serif Bold");
    EXPECT_EQ(file.value()->face(), "DejaVu Serif Bold");
    EXPECT_EQ(serif.value()->width("Header 123", 20), file.value()->width("Header 123", 20));
    EXPECT_NE(serif.value()->width("Header 123", 20), typeface().width("Header 123", 20));
}

TEST(Typeset, BlendStaysInsideTheClip) {
    cv::Mat canvas(20, 20, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat mask(8, 8, CV_8UC1, cv::Scalar(255));
    mask.at<uint8_t>(0, 0) = 0;
    mask.at<uint8_t>(1, 1) = 128;
    text::blend_mask(canvas, mask, {-2, 5}, cv::Scalar(200, 100, 0), cv::Rect(0, 0, 4, 20));
    EXPECT_EQ(canvas.at<cv::Vec3b>(5, 0), cv::Vec3b(200, 100, 0));
    EXPECT_EQ(canvas.at<cv::Vec3b>(5, 4), cv::Vec3b(10, 20, 30));  // outside the clip
    EXPECT_EQ(canvas.at<cv::Vec3b>(4, 0), cv::Vec3b(10, 20, 30));  // above the mask
    cv::Mat half(4, 4, CV_8UC3, cv::Scalar(0, 0, 0));
    text::blend_mask(half, cv::Mat(1, 1, CV_8UC1, cv::Scalar(128)), {1, 1},
                     cv::Scalar(255, 255, 255), cv::Rect(0, 0, 4, 4));
    EXPECT_EQ(half.at<cv::Vec3b>(1, 1), cv::Vec3b(128, 128, 128));
}

}  // namespace
