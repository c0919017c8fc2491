/*
 * Checks read_gif against GIF files written here with giflib. write_gif turns a list of Image
 * records into a file in a temporary folder; a test then reads it back and compares size and
 * pixels, or spoils the file and expects Failure. Colours are kept twice, as giflib RGB for
 * writing and as OpenCV BGR for checking, and the two sets must stay in step. write_gif uses
 * ASSERT macros, so it must return void, and a failed ASSERT ends write_gif but not the test that
 * called it.
 */
#include "tools/loopforge/gif_reader.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "testkit/testkit.h"
#include "tools/loopforge/failure.h"

namespace loopforge {
namespace {

// One image record to write. pixels must hold width * height indices, since write_gif takes row y
// from offset y * width without a bounds check.
struct Image {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlace = false;
    std::vector<GifColorType> local;  // empty: use the global table
    int transparent = NO_TRANSPARENT_COLOR;
    std::vector<GifByteType> pixels;  // rows in display order
};

// Writes a GIF the way other encoders may: offsets, global tables,
// transparency, interlacing.
void write_gif(const std::string& path, int screen_w, int screen_h,
               std::vector<GifColorType> global, int background, const std::vector<Image>& images) {
    struct Closer {
        void operator()(GifFileType* g) const {
            int e;
            EGifCloseFile(g, &e);
        }
    };
    struct MapFree {
        void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
    };
    using Map = std::unique_ptr<ColorMapObject, MapFree>;
    int error = 0;
    // The Closer covers the early returns that a failed ASSERT makes below; the normal path closes
    // the file by hand.
    std::unique_ptr<GifFileType, Closer> gif(EGifOpenFileName(path.c_str(), false, &error));
    ASSERT_TRUE(gif);
    EGifSetGifVersion(gif.get(), true);
    // GifMakeMapObject accepts only a power-of-two count, so the tests pass tables of two or four
    // colours. A null map means no table is written.
    Map gmap(global.empty() ? nullptr : GifMakeMapObject(global.size(), global.data()));
    ASSERT_EQ(EGifPutScreenDesc(gif.get(), screen_w, screen_h, 8, background, gmap.get()), GIF_OK);
    for (const Image& im : images) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = im.transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ASSERT_EQ(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
        Map lmap(im.local.empty() ? nullptr : GifMakeMapObject(im.local.size(), im.local.data()));
        ASSERT_EQ(EGifPutImageDesc(gif.get(), im.left, im.top, im.width, im.height, im.interlace,
                                   lmap.get()),
                  GIF_OK);
        // EGifPutLine takes a non-const row while im is const, hence the copy.
        std::vector<GifByteType> pixels = im.pixels;
        std::vector<int> order;
        if (im.interlace) {
            // Interlaced rows are stored in four passes. Ten rows go out as 0, 8, then 4, then 2,
            // 6, then 1, 3, 5, 7, 9.
            for (int pass : {0, 1, 2, 3}) {
                const int first[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
                for (int y = first[pass]; y < im.height; y += step[pass]) order.push_back(y);
            }
        } else {
            for (int y = 0; y < im.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            ASSERT_EQ(EGifPutLine(gif.get(), pixels.data() + y * im.width, im.width), GIF_OK);
        }
    }
    // Released first so that the Closer cannot close the file a second time; closing by hand lets
    // the result be checked.
    GifFileType* g = gif.release();
    ASSERT_EQ(EGifCloseFile(g, &error), GIF_OK);
}

const GifColorType kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};
const cv::Vec3b kBgrRed(0, 0, 255), kBgrGreen(0, 255, 0), kBgrBlue(255, 0, 0), kBgrBlack(0, 0, 0);

TEST(ReadGif, FirstImageComposedOnScreen) {
    testkit::TempDir dir;
    // A 3x2 image at (1, 1) on a 5x4 screen with a blue background; its index 3
    // is transparent; a second image must be ignored.
    Image first{1, 1, 3, 2, false, {}, 3, {0, 1, 3, 1, 0, 1}};
    // Fills the whole screen with green, so composing it by mistake would wipe out the blue border
    // that is expected below.
    Image second{0, 0, 5, 4, false, {}, NO_TRANSPARENT_COLOR, std::vector<GifByteType>(20, 1)};
    write_gif(dir / "a.gif", 5, 4, {kRed, kGreen, kBlue, kBlack}, 2, {first, second});

    const cv::Mat m = read_gif(dir / "a.gif");
    ASSERT_EQ(m.type(), CV_8UC3);
    ASSERT_EQ(m.size(), cv::Size(5, 4));
    const cv::Vec3b R = kBgrRed, G = kBgrGreen, B = kBgrBlue;
    const cv::Vec3b expected[4][5] = {
        {B, B, B, B, B},
        {B, R, G, B, B},  // the transparent pixel shows the background
        {B, G, R, G, B},
        {B, B, B, B, B},
    };
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(m.at<cv::Vec3b>(y, x), expected[y][x]) << x << "," << y;
    }
}

TEST(ReadGif, LocalTableInterlaceAndSmallScreen) {
    testkit::TempDir dir;
    // Ten rows, each its own colour index, stored interlaced; the screen
    // claims 1x1 and no global table, so the background is black.
    Image im;
    im.width = 2;
    im.height = 10;
    im.interlace = true;
    im.local = {kBlack, kRed, kGreen, kBlue};
    for (int y = 0; y < 10; ++y)
        im.pixels.insert(im.pixels.end(), 2, static_cast<GifByteType>(y % 4));
    write_gif(dir / "b.gif", 1, 1, {}, 0, {im});

    // The screen must grow from the claimed 1x1 to the image's 2x10.
    const cv::Mat m = read_gif(dir / "b.gif");
    ASSERT_EQ(m.size(), cv::Size(2, 10));
    const cv::Vec3b colour[] = {kBgrBlack, kBgrRed, kBgrGreen, kBgrBlue};
    // Column 1 lies outside the claimed screen. A reader that skipped deinterlacing would show row
    // 8 at y = 1, which is black instead of red.
    for (int y = 0; y < 10; ++y) EXPECT_EQ(m.at<cv::Vec3b>(y, 1), colour[y % 4]) << y;
}

TEST(ReadGif, BrokenFilesFail) {
    testkit::TempDir dir;
    Image im{0, 0, 4, 4, false, {}, NO_TRANSPARENT_COLOR, std::vector<GifByteType>(16, 1)};
    write_gif(dir / "whole.gif", 4, 4, {kRed, kGreen}, 0, {im});
    const std::string bytes = testkit::read_file(dir / "whole.gif");
    // Cut inside the image data; the header alone; no image at all.
    std::ofstream(dir / "cut.gif", std::ios::binary) << bytes.substr(0, bytes.size() - 6);
    // Thirteen bytes are the 6-byte signature and the 7-byte screen descriptor, so the file ends
    // before its global colour table.
    std::ofstream(dir / "header.gif", std::ios::binary) << bytes.substr(0, 13);
    write_gif(dir / "empty.gif", 4, 4, {kRed, kGreen}, 0, {});
    std::ofstream(dir / "png.gif", std::ios::binary) << "\x89PNG\r\n\x1a\n";
    // The four kinds of damage must give one and the same message, with the path as it was passed
    // in.
    for (const char* name : {"cut.gif", "header.gif", "empty.gif", "png.gif"}) {
        try {
            read_gif(dir / name);
            ADD_FAILURE() << "no failure for " << name;
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()), "Can't decode picture: " + (dir / name));
        }
    }
}

}  // namespace
}  // namespace loopforge
