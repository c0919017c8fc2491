// Loops in animated WebP as a browser shows them: headless Chromium decodes
// every frame with its own decoder (WebCodecs ImageDecoder), and each frame
// is compared with the picture the screen must show at that point.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

testkit::RunResult run_loopforge(std::vector<std::string> args) {
    args.insert(args.begin(), testkit::program("loopforge"));
    return testkit::run(args);
}

// Smooth colour with a mark that tells the pictures apart.
cv::Mat marked_picture(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x * 255 / w), static_cast<uchar>(y * 255 / h),
                          static_cast<uchar>((x + y + seed * 50) % 256));
        }
    }
    m(cv::Rect(4 + seed * 6, 4, 5, 5)).setTo(cv::Scalar(255, 255, 255));
    return m;
}

struct Frame {
    long duration_us = 0;
    double psnr = 0;
    int max_difference = -1;
};

struct Shown {
    int frames = 0;
    std::string repetition;
    std::vector<Frame> list;
    std::string text;  // as the page gave it, for messages
};

// What Chromium shows of `animation`, frame k compared with expected[k].
Shown in_chromium(const std::string& animation, const std::vector<std::string>& expected) {
    std::string url =
        std::string("file://") + testkit::kAnimFramesPage + "#" + testkit::url_encoded(animation);
    for (const auto& e : expected) url += "|" + testkit::url_encoded(e);
    Shown shown;
    shown.text = testkit::browser_result(url);
    std::istringstream in(shown.text);
    std::string word;
    in >> word >> shown.frames >> word >> shown.repetition;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        Frame f;
        std::string format;
        fields >> f.duration_us >> format >> f.psnr >> f.max_difference;
        shown.list.push_back(f);
    }
    return shown;
}

TEST(WebpInABrowser, MixedPictureTypesLosslessAreShownFrameForFrame) {
    testkit::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", marked_picture(96, 64, 0)));
    ASSERT_TRUE(cv::imwrite(dir / "b.JPG", marked_picture(96, 64, 1)));
    ASSERT_TRUE(cv::imwrite(dir / "c.bmp", marked_picture(96, 64, 2)));
    ASSERT_TRUE(cv::imwrite(dir / "f.png", marked_picture(96, 64, 4)));
    ASSERT_TRUE(cv::imwrite(dir / "g.png", marked_picture(96, 64, 5)));
    // A still WebP, and a GIF and an animated WebP made by loopforge itself.
    ASSERT_TRUE(
        cv::imwrite(dir / "e.webp", marked_picture(96, 64, 3), {cv::IMWRITE_WEBP_QUALITY, 101}));
    testkit::write_file(dir / "one.dat", dir / "c.bmp" + "\n");
    ASSERT_EQ(run_loopforge({dir / "one.dat", dir / "d.gif", "100"}).exit_code, 0);
    testkit::write_file(dir / "two.dat", dir / "f.png\n" + dir / "g.png\n");
    ASSERT_EQ(run_loopforge({"lossless=1", dir / "two.dat", dir / "anim.webp", "100"}).exit_code,
              0);

    // A line repeated, and one that names no picture (the one before shows again).
    const std::vector<std::string> lines = {"a.png", "b.JPG",     "b.JPG",  "c.bmp",
                                            "d.gif", "notes.txt", "e.webp", "anim.webp"};
    const std::vector<std::string> shown = {"a.png", "b.JPG", "b.JPG",  "c.bmp",
                                            "d.gif", "d.gif", "e.webp", "f.png"};
    std::string list;
    for (const auto& l : lines) list += dir / l + "\n";
    testkit::write_file(dir / "list.dat", list);
    const auto run = run_loopforge({"lossless=1", dir / "list.dat", dir / "loop.WebP", "130"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");

    std::vector<std::string> expected;
    for (const auto& s : shown) expected.push_back(dir / s);
    const Shown loop = in_chromium(dir / "loop.WebP", expected);
    EXPECT_EQ(loop.frames, 8) << loop.text;
    EXPECT_EQ(loop.repetition, "Infinity") << loop.text;
    ASSERT_EQ(loop.list.size(), 8u) << loop.text;
    for (size_t i = 0; i < loop.list.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " " + shown[i]);
        EXPECT_EQ(loop.list[i].duration_us, 130000);
        EXPECT_EQ(loop.list[i].max_difference, 0) << loop.text;
    }
}

TEST(WebpInABrowser, LossyLoopKeepsTheGifsScreenRules) {
    testkit::TempDir dir;
    const cv::Mat first = marked_picture(80, 60, 0), larger = marked_picture(120, 90, 1),
                  smaller = marked_picture(40, 30, 2);
    ASSERT_TRUE(cv::imwrite(dir / "first.png", first));
    ASSERT_TRUE(cv::imwrite(dir / "larger.png", larger));
    ASSERT_TRUE(cv::imwrite(dir / "smaller.png", smaller));
    // The screen is the first picture's; a larger one is cut to it, a smaller
    // one leaves the rest as the frame before left it.
    cv::Mat screen = first.clone();
    ASSERT_TRUE(cv::imwrite(dir / "expect0.png", screen));
    larger(cv::Rect(0, 0, 80, 60)).copyTo(screen);
    ASSERT_TRUE(cv::imwrite(dir / "expect1.png", screen));
    smaller.copyTo(screen(cv::Rect(0, 0, 40, 30)));
    ASSERT_TRUE(cv::imwrite(dir / "expect2.png", screen));

    // One-argument form, default settings. A loop of one frame is shown as a
    // still picture: Chromium gives it no duration and no repetition.
    // The same picture three times: the encoder folds them into one frame,
    // which loopforge splits again.
    struct Case {
        std::vector<std::string> pictures, expected;
        int interval;
    };
    for (const auto& [pictures, expected_names, interval] : std::vector<Case>{
             {{"first.png", "larger.png", "smaller.png"}, {"expect0", "expect1", "expect2"}, 45},
             {{"first.png"}, {"expect0"}, 2000},
             {{"first.png", "first.png", "first.png"}, {"expect0", "expect0", "expect0"}, 70}}) {
        SCOPED_TRACE(std::to_string(pictures.size()) + " pictures");
        std::string list = dir / "out.webp\n" + std::to_string(interval) + "\n";
        for (const auto& p : pictures) list += dir / p + "\n";
        testkit::write_file(dir / "list.dat", list);
        const auto run = run_loopforge({dir / "list.dat"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        std::vector<std::string> expected;
        for (const auto& e : expected_names) expected.push_back(dir / (e + ".png"));
        const Shown loop = in_chromium(dir / "out.webp", expected);
        EXPECT_EQ(loop.frames, static_cast<int>(pictures.size())) << loop.text;
        const bool still = pictures.size() == 1;
        EXPECT_EQ(loop.repetition, still ? "0" : "Infinity") << loop.text;
        ASSERT_EQ(loop.list.size(), pictures.size()) << loop.text;
        for (const Frame& f : loop.list) {
            // Milliseconds as given: no rounding to hundredths.
            EXPECT_EQ(f.duration_us, still ? -1 : interval * 1000L) << loop.text;
            EXPECT_GE(f.psnr, 32.0) << loop.text;
        }
    }
}

// A long list is encoded in stretches side by side; the joins must not show.
// Each stretch rebuilds the screen that smaller pictures and unknown lines
// left before it, and folded repeats on either side of a join stay frames of
// their own.
TEST(WebpInABrowser, LongListsJoinWithoutASeam) {
    testkit::TempDir dir;
    const cv::Mat full = marked_picture(64, 48, 0), small_a = marked_picture(32, 24, 1),
                  small_b = marked_picture(24, 40, 2), other = marked_picture(64, 48, 3);
    ASSERT_TRUE(cv::imwrite(dir / "full.png", full));
    ASSERT_TRUE(cv::imwrite(dir / "small_a.png", small_a));
    ASSERT_TRUE(cv::imwrite(dir / "small_b.png", small_b));
    ASSERT_TRUE(cv::imwrite(dir / "other.png", other));
    std::vector<std::string> lines;
    for (int i = 0; i < 7; ++i) lines.push_back(i % 2 ? "other.png" : "full.png");
    // 17 lines are encoded in three stretches (joins after 5 and 11 lines), 26
    // in five (after 5, 10, 15 and 20): joins after smaller pictures and
    // unknown lines, one at an unknown line, and a last stretch of one
    // picture repeated, which the encoder makes a still.
    for (const char* l : {"small_a.png", "small_b.png", "notes.txt", "small_a.png", "full.png",
                          "full.png", "full.png", "small_b.png", "notes.txt", "other.png"})
        lines.push_back(l);
    cv::Mat screen = full.clone();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l != "notes.txt") {
            const cv::Mat picture = cv::imread(dir / l);
            picture.copyTo(screen(cv::Rect(0, 0, picture.cols, picture.rows)));
        }
        const std::string name = "expect" + std::to_string(i) + ".png";
        ASSERT_TRUE(cv::imwrite(dir / name, screen));
        expected.push_back(dir / name);
    }
    for (const std::size_t extra : {std::size_t{0}, std::size_t{9}}) {
        std::vector<std::string> all = lines, wanted = expected;
        for (std::size_t i = 0; i < extra; ++i) {
            all.push_back("other.png");
            wanted.push_back(dir / "other.png");
        }
        SCOPED_TRACE(std::to_string(all.size()) + " lines");
        std::string list;
        for (const auto& l : all) list += dir / l + "\n";
        testkit::write_file(dir / "list.dat", list);
        const auto run = run_loopforge({"lossless=1", dir / "list.dat", dir / "long.webp", "40"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const Shown loop = in_chromium(dir / "long.webp", wanted);
        EXPECT_EQ(loop.frames, static_cast<int>(all.size())) << loop.text;
        ASSERT_EQ(loop.list.size(), all.size()) << loop.text;
        for (std::size_t i = 0; i < loop.list.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(loop.list[i].duration_us, 40000);
            EXPECT_EQ(loop.list[i].max_difference, 0) << loop.text;
        }
    }
}

}  // namespace
