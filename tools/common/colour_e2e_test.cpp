// Colours in what the four video programs write: a BT.709-tagged colour and
// a PQ grey come out as a player shows them in sheets, walls, loops and
// tweenix's frames; a Dolby Vision profile 5 source runs with a note.
#include <gif_lib.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/dovi_meta.h>
}

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/common/e2e_programs.h"

namespace {

// In OpenCV's blue, green, red order. It is both the colour painted into the source and the one
// expected back.
const cv::Vec3b kColour(150, 170, 30);

// The middle pixel of the first picture of a video, PNG or GIF (BGR).
cv::Vec3b middle(const std::string& path) {
    // GIFs are read with giflib to get the palette's exact colour. Any failure to read gives
    // black, which the Dolby Vision test takes as no picture.
    if (path.size() > 4 && path.substr(path.size() - 4) == ".gif") {
        int error = 0;
        GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
        if (!gif) return {};
        cv::Vec3b px;
        if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
            const SavedImage& im = gif->SavedImages[0];
            // A picture's own palette goes before the file's global one.
            const ColorMapObject* map =
                im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
            // The canvas centre in the picture's own coordinates, since a GIF picture may cover
            // just part of the canvas. On a 160x90 canvas, a picture at left 10, top 5 is read at
            // x = 70, y = 40.
            const int x = gif->SWidth / 2 - im.ImageDesc.Left,
                      y = gif->SHeight / 2 - im.ImageDesc.Top;
            const GifColorType c = map->Colors[im.RasterBits[y * im.ImageDesc.Width + x]];
            px = cv::Vec3b(c.Blue, c.Green, c.Red);
        }
        DGifCloseFile(gif, &error);
        return px;
    }
    cv::Mat m;
    if (path.size() > 4 && path.substr(path.size() - 4) == ".png") {
        m = cv::imread(path);
    } else {
        cv::VideoCapture cap(path);
        cap.read(m);
    }
    return m.empty() ? cv::Vec3b() : m.at<cv::Vec3b>(m.rows / 2, m.cols / 2);
}

// The sources are encoded once for the suite and shared through dir_, while each test gets its own
// out_ for what the programs write.
class Colours : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        const testkit::TempDir& d = *dir_;
        // A flat green-teal, BT.709 as phones tag it: BT.601 would show it
        // lime-shifted by some 10 levels.
        cv::imwrite(d / "colour.png",
                    cv::Mat(90, 160, CV_8UC3, cv::Scalar(kColour[0], kColour[1], kColour[2])));
        // The scale filter does the BT.709 conversion and the later options merely tag it, so the
        // two must agree. With -qp 0 the encoder adds no loss of its own to the colour being
        // measured.
        testkit::ffmpeg("-loop 1 -r 25 -i '" + d / "colour.png" +
                        "' -frames:v 12 -vf scale=out_color_matrix=bt709,format=yuv420p "
                        "-c:v libx264 -preset ultrafast -qp 0 -colorspace bt709 "
                        "-color_primaries bt709 -color_trc bt709 '" +
                        d / "bt709.mp4" + "'");
        // A PQ grey at the 203 cd/m² reference white (code 0.58), which
        // without tone mapping shows near 148.
        testkit::write_grey_patches_yuv10(d / "grey.yuv", {572}, 160, 90, 12);
        testkit::ffmpeg("-f rawvideo -pix_fmt yuv420p10le -s 160x90 -r 25 -i '" + d / "grey.yuv" +
                        "' -c:v libx265 -x265-params log-level=error:lossless=1 "
                        "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc '" +
                        d / "pq.mp4" + "'");
        // Carries no Dolby Vision record; the profile 5 test adds one to a copy.
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 12 -c:v libx265 "
            "-x265-params log-level=error '" +
            d / "hevc.mp4" + "'");
    }
    static void TearDownTestSuite() { delete dir_; }

    // Every program's output of `source`, with the picture to look at.
    std::vector<std::pair<std::vector<std::string>, std::string>> runs(
        const std::string& source) const {
        const std::string grid = "cols=1", rows = "rows=1", width = "width=160";
        return {
            {{kShot, width, grid, rows, "label_type=0", source, out_ / "sheet.png"},
             out_ / "sheet.png"},
            {{kReel, width, grid, rows, "label_type=0", "fourcc=FFV1", source, out_ / "wall.avi"},
             out_ / "wall.avi"},
            {{kLoop, width, grid, rows, "label_type=0", "frames=1", source, out_ / "loop.gif"},
             out_ / "loop.gif"},
            {{kTween, "ratio=1", "fourcc=FFV1", source, out_ / "tween.avi"}, out_ / "tween.avi"},
        };
    }

    static testkit::TempDir* dir_;
    testkit::TempDir out_;
};

testkit::TempDir* Colours::dir_ = nullptr;

TEST_F(Colours, EveryProgramShowsTaggedAndHdrColoursAsAPlayerDoes) {
    struct Source {
        std::string name;
        cv::Vec3b want;
        int tolerance;  // per channel; loops pass a JPEG and a GIF palette
    };
    // The tolerances are narrow enough to catch the mistakes in question: a PQ grey shown without
    // tone mapping, near 148, is 40 levels off, and a BT.601 reading is some 10 off.
    const Source sources[] = {{"bt709.mp4", kColour, 3}, {"pq.mp4", {188, 188, 188}, 3}};
    for (const Source& s : sources) {
        for (const auto& [args, picture] : runs(*dir_ / s.name)) {
            SCOPED_TRACE(s.name + " " + args[0]);
            const auto r = testkit::run(args);
            // Stops the test here, as a failed run leaves no picture worth measuring.
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            const cv::Vec3b got = middle(picture);
            const int tolerance = picture.find(".gif") != std::string::npos ? 6 : s.tolerance;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[c], s.want[c], tolerance) << "channel " << c << " of " << got;
            // Sources without the Dolby Vision record must not set off its note.
            EXPECT_EQ(r.err.find("Dolby Vision"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Colours, DolbyVisionProfile5RunsWithANote) {
    const std::string source = out_ / "dv5.mp4";
    // Braces zero the fields not set below. Just the record says profile 5: the pictures are the
    // plain HEVC test pattern.
    AVDOVIDecoderConfigurationRecord dovi{};
    dovi.dv_version_major = 1;
    dovi.dv_profile = 5;
    dovi.dv_level = 1;
    dovi.rpu_present_flag = 1;
    dovi.bl_present_flag = 1;
    ASSERT_TRUE(testkit::remux_with_side_data(*dir_ / "hevc.mp4", source, AV_PKT_DATA_DOVI_CONF,
                                              &dovi, sizeof dovi));
    for (const auto& [args, picture] : runs(source)) {
        SCOPED_TRACE(args[0]);
        const auto r = testkit::run(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // Takes the name after the last slash. Without a slash, rfind gives npos, and adding 1
        // wraps to 0, which keeps the whole string.
        const std::string program = args[0].substr(args[0].rfind('/') + 1);
        EXPECT_NE(r.err.find(program + ": " + source +
                             " is Dolby Vision profile 5, which these libraries cannot show in "
                             "its true colours: the pictures' colours may be wrong\n"),
                  std::string::npos)
            << r.err;
        // Asks just for a pixel that is not black, since the note itself says the colours may be
        // wrong.
        EXPECT_NE(middle(picture), cv::Vec3b()) << "no picture";
    }
}

}  // namespace
