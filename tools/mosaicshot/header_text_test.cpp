// The header band and font= labels as users meet them: read back by an OCR
// reader, with the notes and failures the text keys give.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/header_band.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace header_text_e2e {

// The clip is made in a shared folder and copied into out_ for each test, because its file name is
// what many of the headers draw. The copy counts among the files in out_ when a test looks for
// leftovers.
class HeaderText : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The callback fills the folder it is handed: 50 frames of 128 x 72 at 25 fps, two
        // seconds. The size matters to the cell arithmetic in the font test.
        dir_ = testkit::shared_inputs("header_text", [](const fs::path& dir) {
            testkit::write_index_video((dir / "clip.avi").string(), 50, 128, 72, 25);
        });
    }

    // `clip.avi` under `name` in the test's own folder.
    std::string clip_named(const std::string& name) {
        const std::string path = out_ / name;
        fs::copy_file(dir_ / "clip.avi", path);
        return path;
    }

    // Puts the program's path in front of a copy of the arguments. Notes are found in `err` and
    // failure messages in `out`, and tests often check that one of them is empty.
    testkit::RunResult shot(std::vector<std::string> args) {
        args.insert(args.begin(), testkit::program("mosaicshot"));
        return testkit::run(args);
    }

    static fs::path dir_;
    testkit::TempDir out_;
};

fs::path HeaderText::dir_;

// Black text on white, one line of the name, large enough to read fairly.
const std::vector<std::string> kReadable = {"width=1000",
                                            "cols=1",
                                            "rows=1",
                                            "header=1",
                                            "font_size=48",
                                            "label_type=0",
                                            "header_format={name}",
                                            "background_color=16777215",
                                            "label_color=0",
                                            "shadow_label_color=16777215"};

std::string without_blanks(std::string s) {
    // isspace is undefined for negative values, and bytes from 0x80 up are negative where char is
    // signed. The mask turns such a byte into 128 to 255.
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return std::isspace(c & 0xff); }),
            s.end());
    return s;
}

TEST_F(HeaderText, NamesInSixScriptsReadBackByOcr) {
    // A missing reader fails the test instead of skipping it.
    const std::string tesseract = testkit::find_program("tesseract");
    ASSERT_FALSE(tesseract.empty()) << "tesseract-ocr is needed (scripts/deps.sh installs it)";
    // The first string is the reader's language code and also names the output files; the second
    // is the clip's name in UTF-8.
    const std::pair<const char*, std::string> names[] = {
        {"eng", "Summer holiday"},
        {"jpn", "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c\xe6\x99\xaf"},
        {"chi_sim", "\xe5\x8c\x97\xe4\xba\xac\xe5\xa4\xa9\xe6\xb0\x94\xe5\xbe\x88\xe5\xa5\xbd"},
        {"rus",
         "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 "
         "\xd0\xb7\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xb9"},
        {"ara",
         "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 "
         "\xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85"},
        {"hin",
         "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 "
         "\xe0\xa4\xa6\xe0\xa5\x81\xe0\xa4\xa8\xe0\xa4\xbf\xe0\xa4\xaf\xe0\xa4\xbe"},
    };
    // The height of one line at size 48. It must follow font_size and the single-line template in
    // kReadable, or the crop below cuts through the text or takes in part of the grid.
    const int band = header_band_height(1, 1, 48);
    for (const auto& [language, name] : names) {
        SCOPED_TRACE(language);
        std::vector<std::string> args = kReadable;
        args.push_back(clip_named(name + ".avi"));
        args.push_back(out_ / (std::string(language) + ".png"));
        const auto r = shot(args);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Silence here also means that the installed fonts had a glyph for each character; a
        // missing one would leave a note.
        EXPECT_EQ(r.err, "");
        // The band alone, as the reader takes a line.
        const cv::Mat sheet = cv::imread(args.back());
        // An unreadable picture loads with 0 rows and stops here, before rowRange is asked for
        // rows that do not exist.
        ASSERT_GT(sheet.rows, band);
        const std::string crop = out_ / (std::string(language) + "_band.png");
        cv::imwrite(crop, sheet.rowRange(0, band));
        // "--psm 7" treats the image as a single line of text, and "-" sends the result to
        // standard output.
        const auto read = testkit::run({tesseract, crop, "-", "-l", language, "--psm", "7"});
        ASSERT_EQ(read.exit_code, 0) << read.err;
        // Blanks are removed on both sides, since the reader may add or drop them between
        // characters. A substring is enough, so other text read on the line does no harm.
        EXPECT_NE(without_blanks(read.out).find(without_blanks(name)), std::string::npos)
            << "read: " << read.out;
    }
}

TEST_F(HeaderText, CharactersNoFontHasAreNotedOnceAndTheRunGoesOn) {
    const std::string none = "\xf4\x8f\xbf\xbd";  // U+10FFFD, private use
    // The character stands in the name twice, yet the expected output holds one note.
    const auto r = shot({"width=400", "cols=2", "rows=1", "header=1",
                         clip_named("a" + none + "b" + none + ".avi"), out_ / "s.png"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mosaicshot: no installed font has a glyph for U+10FFFD\n");
    EXPECT_TRUE(fs::exists(out_ / "s.png"));
}

TEST_F(HeaderText, InvalidUtf8NamesShowReplacementCharacters) {
    // Bytes of no valid sequence, a lone continuation byte, a control
    // character: each shows as U+FFFD, the rest as it is.
    const std::string bad = "caf\xe9 \x80x\x01.avi";
    // Three bytes of the bad name, 0xe9, 0x80 and 0x01, each become the three-byte UTF-8 form of
    // U+FFFD; the blank, the "x" and the ASCII letters stay.
    const std::string shown = "caf\xef\xbf\xbd \xef\xbf\xbdx\xef\xbf\xbd.avi";
    // The template draws the name through two fields, one per line, so both must replace the bad
    // bytes alike.
    const std::vector<std::string> args = {"width=500", "cols=2", "rows=1", "header=1",
                                           "header_format={name}|{title}"};
    auto with = [&](const std::string& in, const std::string& out) {
        std::vector<std::string> a = args;
        a.push_back(in);
        a.push_back(out);
        return shot(a);
    };
    auto r = with(clip_named(bad), out_ / "bad.png");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    r = with(clip_named(shown), out_ / "shown.png");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Both names must give the same picture to the byte: one has its bytes replaced by the
    // program, the other already holds the replacement characters.
    EXPECT_EQ(testkit::read_file(out_ / "bad.png"), testkit::read_file(out_ / "shown.png"));
    // A name without any bad byte does draw differently.
    r = with(clip_named("cafe x.avi"), out_ / "other.png");
    // Guards the comparison above, which would also hold if the name were not drawn at all.
    EXPECT_NE(testkit::read_file(out_ / "other.png"), testkit::read_file(out_ / "shown.png"));
}

// The label colour's ink inside cell 0's bottom-left label box (60 x 12) and
// a little around it.
cv::Rect label_ink(const std::string& picture, const cv::Rect& box) {
    // The result is relative to `box`, so two results compare only when the same box was used.
    // OpenCV keeps colours as blue, green, red: the range takes strong blue and green with little
    // red, and darker pixels at the edges of letters fall outside it. Without any match the
    // rectangle is empty, which callers must check.
    const cv::Mat img = cv::imread(picture);
    cv::Mat cyan;
    cv::inRange(img(box), cv::Scalar(200, 200, 0), cv::Scalar(255, 255, 90), cyan);
    return cv::boundingRect(cyan);
}

TEST_F(HeaderText, FontFaceDrawsTheLabelsInTheirPlaces) {
    const std::string clip = clip_named("clip.avi");
    const std::vector<std::string> grid = {"width=600", "cols=4", "rows=3"};
    auto run = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> a = grid;
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(clip);
        a.push_back(out_ / out);
        return shot(a);
    };
    // The reference picture: the same grid without font=.
    ASSERT_EQ(run({}, "plain.png").exit_code, 0);
    auto r = run({"font=DejaVu Serif:bold"}, "serif.png");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    r = run({"font=/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"}, "file.png");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The family name with its style and the path of the font file must lead to the same face,
    // hence to the same bytes.
    EXPECT_EQ(testkit::read_file(out_ / "file.png"), testkit::read_file(out_ / "serif.png"));

    const cv::Mat plain = cv::imread(out_ / "plain.png"), serif = cv::imread(out_ / "serif.png");
    ASSERT_EQ(plain.size(), serif.size());
    // Without a difference, the checks on place and height below would prove nothing about font=.
    EXPECT_GT(cv::norm(plain, serif, cv::NORM_L1), 0);
    // Cell 0 of this layout: 136 x 76 at (12, 12); its label box at the bottom left.
    const cv::Rect box(12, 12 + 76 - 12 - 4, 60 + 4, 12 + 8);
    const cv::Rect was = label_ink(out_ / "plain.png", box),
                   now = label_ink(out_ / "serif.png", box);
    ASSERT_FALSE(was.empty());
    ASSERT_FALSE(now.empty());
    // The same place and height: right-aligned in the box, on the same baseline.
    EXPECT_NEAR(now.x + now.width, was.x + was.width, 2);
    EXPECT_NEAR(now.y + now.height, was.y + was.height, 1);
    EXPECT_NEAR(now.height, was.height, 1);
    // Outside the labels' reach the pictures agree: every change lies near
    // some cell's label box (the cells laid out as the engine does for a
    // 128 x 72 source).
    const int cw = (600 - 2 - 8 - 50) / 4, ch = 72 * cw / 128;
    // The space the cells leave is shared among one more gap than there are cells. Across, four
    // cells of 135 use 540 of 598 pixels, so each of the five gaps is 11.6.
    const double gx = (600.0 - 2 - 4 * cw) / 5, gy = (plain.rows - 2.0 - 3 * ch) / 4;
    std::vector<cv::Rect> reach;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) {
            // Truncated after the sum, so the fractions of the gaps are not lost cell by cell:
            // column 0 starts at 12 and column 1 at 23.2 + 1 + 135, cut to 159.
            const int x = static_cast<int>(gx * (col + 1) + 1 + cw * col);
            const int y = static_cast<int>((row + 1) * gy + 1 + ch * row);
            // From 4 pixels left of the cell to 64 right of its edge, and from 16 above its bottom
            // to 4 below: the label box with 4 pixels around it.
            reach.emplace_back(x - 4, y + ch - 16, 60 + 8, 16 + 4);
        }
    cv::Mat diff;
    cv::absdiff(plain, serif, diff);
    // One grey value per pixel lets the loop test a single number instead of three channels.
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    int changed = 0;
    for (int y = 0; y < diff.rows; ++y)
        for (int x = 0; x < diff.cols; ++x)
            if (diff.at<uint8_t>(y, x)) {
                ++changed;
                ASSERT_TRUE(std::any_of(reach.begin(), reach.end(),
                                        [&](const cv::Rect& r) {
                                            return r.contains({x, y});
                                        }))
                    << x << "," << y;
            }
    // More than 20 changed pixels per cell on average over the 12 cells, so a stray difference or
    // two does not count as new labels.
    EXPECT_GT(changed, 12 * 20);
}

TEST_F(HeaderText, AnUnknownFontIsANoteWithTheFaceUsed) {
    const std::string clip = clip_named("clip.avi");
    // A family name and a file path take the same way out: another face is used, a note quotes the
    // value as given, and the run succeeds.
    for (const std::string font : {"No Such Face At All", "/no/such/face.ttf"}) {
        const auto r = shot(
            {"width=400", "cols=2", "rows=1", "header=1", "font=" + font, clip, out_ / "u.png"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mosaicshot: no installed font matches font=" + font +
                             ": using DejaVu Sans Book\n");
    }
}

TEST_F(HeaderText, TemplateFaultsStopBeforeAnythingIsWritten) {
    const std::string clip = clip_named("clip.avi");
    // The message lists the fields in this order, so a field added to the program must be added
    // here too.
    const std::string fields =
        "the fields are {name}, {title}, {size}, {duration}, {bit_rate}, {video_codec}, "
        "{width}, {height}, {stored_width}, {stored_height}, {fps}, {audio}, {subtitles}, {hdr}";
    const std::pair<std::string, std::string> cases[] = {
        {"{name}|{colour}", "unknown field {colour}; " + fields},
        {"{name", "a \"{\" without its \"}\" (write \"{{\" for the character); " + fields},
    };
    // Both programs must refuse the template with the same words.
    for (const char* program : {"mosaicshot", "mosaicloop"}) {
        for (const auto& [format, why] : cases) {
            SCOPED_TRACE(program + std::string(" ") + format);
            const std::string out = out_ / "never.gif";
            const auto r = testkit::run({testkit::program(program), "width=400", "cols=2", "rows=1",
                                         "header=1", "header_format=" + format, clip, out});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "Invalid header_format=" + format + ": " + why + "\n");
            // The folder still holds one entry, so neither an output nor a temporary file was
            // left.
            EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()),
                      1);  // the clip alone
        }
    }
    // A folder run refuses it before any file's run.
    fs::create_directories(out_ / "in");
    fs::copy_file(clip, out_ / "in/a.avi");
    const auto r = shot({"width=400", "cols=2", "rows=1", "header=1", "header_format={nope}",
                         out_ / "in", out_ / "sheets"});
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 tests for a prefix; the list of fields that follows is not compared
    // again.
    EXPECT_EQ(r.out.rfind("Invalid header_format={nope}: unknown field {nope}", 0), 0u) << r.out;
    // The output folder itself must not appear, which shows that the template is judged before the
    // folder run begins to write.
    EXPECT_FALSE(fs::exists(out_ / "sheets"));
}

TEST_F(HeaderText, TemplatesMakeTheBand) {
    const std::string clip = clip_named("clip.avi");
    // Checks the exit code itself and returns the result, so that callers can look at the notes.
    auto sheet = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> a = {"width=600", "cols=4", "rows=3"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(clip);
        a.push_back(out_ / out);
        const auto r = shot(a);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return r;
    };
    sheet({}, "plain.png");
    // An empty template: no band at all, with a note.
    auto r = sheet({"header=1", "header_format="}, "empty.png");
    EXPECT_EQ(r.err, "mosaicshot: header_format= is empty: no header band\n");
    // Byte equality shows that header=1 with an empty template leaves no trace in the picture, not
    // even an empty strip.
    EXPECT_EQ(testkit::read_file(out_ / "empty.png"), testkit::read_file(out_ / "plain.png"));
    // Without header=1 the template changes nothing.
    r = sheet({"header_format={name}"}, "idle.png");
    EXPECT_EQ(r.err, "mosaicshot: header_format= has no effect without header=1\n");
    EXPECT_EQ(testkit::read_file(out_ / "idle.png"), testkit::read_file(out_ / "plain.png"));
    // Three lines make a taller band than one; braces drawn as text.
    sheet({"header=1", "header_format={{{name}}}"}, "one.png");
    // The bar separates lines, and the doubled braces of the third one draw as "{}".
    sheet({"header=1", "header_format={name}|{duration}|{{}}"}, "three.png");
    const int one = cv::imread(out_ / "one.png").rows, three = cv::imread(out_ / "three.png").rows;
    const int plain = cv::imread(out_ / "plain.png").rows;
    // The band is added to the height of the sheet and the grid keeps its own, so the difference
    // from the plain sheet is the band alone.
    EXPECT_EQ(one - plain, header_band_height(1, 1));
    EXPECT_EQ(three - plain, header_band_height(3, 1));
    // A larger size makes a taller band; sizes past the range are clamped.
    sheet({"header=1", "header_format={name}", "font_size=40"}, "big.png");
    EXPECT_EQ(cv::imread(out_ / "big.png").rows - plain, header_band_height(1, 1, 40));
    r = sheet({"header=1", "header_format=x", "font_size=900"}, "huge.png");
    EXPECT_EQ(r.err, "mosaicshot: font_size=900 counts as font_size=200 (6 to 200 pixels)\n");
    // The picture must agree with the note: 900 draws a band as high as 200 does.
    EXPECT_EQ(cv::imread(out_ / "huge.png").rows - plain, header_band_height(1, 1, 200));
}

TEST_F(HeaderText, LoopsAndFolderRunsTakeTheTextKeys) {
    const std::string clip = clip_named("clip.avi");
    const std::vector<std::string> keys = {"width=320",
                                           "cols=2",
                                           "rows=1",
                                           "header=1",
                                           "font=DejaVu Serif",
                                           "header_format={name}  {fps}"};
    // The program comes first, then the shared keys, then the caller's part, which ends with the
    // two file names.
    auto with = [&](const char* program, std::vector<std::string> tail) {
        std::vector<std::string> a = {testkit::program(program)};
        a.insert(a.end(), keys.begin(), keys.end());
        a.insert(a.end(), tail.begin(), tail.end());
        return testkit::run(a);
    };
    // The loop is as high as a sheet of the same keys, band included.
    auto r = with("mosaicloop", {"frames=2", clip, out_ / "loop.gif"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = with("mosaicshot", {clip, out_ / "sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string gif = testkit::read_file(out_ / "loop.gif");
    // Makes sure that bytes 8 and 9 exist before they are read.
    ASSERT_GT(gif.size(), 10u);
    // A GIF stores its height in bytes 8 and 9, low byte first: 0x2c and 0x01 make 44 + 256 = 300.
    // The casts keep bytes from 0x80 up from turning negative.
    const int gif_height = static_cast<uint8_t>(gif[8]) | static_cast<uint8_t>(gif[9]) << 8;
    EXPECT_EQ(gif_height, cv::imread(out_ / "sheet.png").rows);

    // A folder run's sheet is the single run's, byte for byte.
    fs::create_directories(out_ / "in");
    // The copy must keep the name clip.avi: the header draws {name}, and another name would change
    // the picture compared below.
    fs::copy_file(clip, out_ / "in/clip.avi");
    r = with("mosaicshot", {"ext=png", out_ / "in", out_ / "sheets"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(testkit::read_file(out_ / "sheets/clip.png"), testkit::read_file(out_ / "sheet.png"));
}

}  // namespace header_text_e2e
