/*
 * Tests gif_delay and GifWriter. Delays are compared with a table of worked values. Files are
 * written through the public calls in stream order, screen, loop, then a control and an image for
 * each frame, and read back with gif_inspect to check records and composed pixels. The last test
 * writes to a device that refuses data and expects Failure to name the output.
 */
#include "tools/loopforge/gif_writer.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.h"
#include "tools/loopforge/failure.h"
#include "tools/loopforge/gif_inspect.h"

namespace loopforge {
namespace {

TEST(GifDelay, HundredthsTruncatedThenModulo65536) {
    // For -15 the quotient is -1, which wraps to 65535; -1000 gives -100 and so 65436. 655360
    // gives exactly 65536, which wraps to 0.
    const struct {
        int interval;
        int delay;
    } cases[] = {
        {1000, 100},
        {250, 25},
        {45, 4},
        {9, 0},
        {5, 0},
        {0, 0},
        {-5, 0},
        {-15, 65535},
        {-1000, 65436},
        {655350, 65535},
        {655360, 0},
        {655370, 1},
        {2147483647, 214748364 % 65536},
    };
    for (const auto& c : cases) EXPECT_EQ(gif_delay(c.interval), c.delay) << c.interval;
}

TEST(GifWriter, WritesRecordsInOrder) {
    testkit::TempDir dir;
    const std::string path = dir / "w.gif";
    {
        // The writer owns the descriptor from here on, so the test never closes it.
        GifWriter writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), path);
        writer.put_screen(4, 3);
        writer.put_loop_forever();
        writer.put_control(25, -1);
        // Three colours: the table is padded to four.
        const std::vector<std::uint8_t> first = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
        writer.put_image(4, 3, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, first.data());
        writer.put_control(25, 1);
        const std::vector<std::uint8_t> second = {0, 1, 1, 0};
        writer.put_image(2, 2, {{255, 255, 255}, {0, 0, 0}}, second.data());
        // The file must be closed before load below, as the trailer and buffered bytes are written
        // only now.
        writer.close();
    }
    const gif_inspect::Gif gif = gif_inspect::load(path);
    EXPECT_EQ(gif.signature, "GIF89a");
    EXPECT_EQ(gif.width, 4);
    EXPECT_EQ(gif.height, 3);
    EXPECT_FALSE(gif.global_table);
    ASSERT_EQ(gif.frames.size(), 2u);

    const auto& f0 = gif.frames[0];
    ASSERT_EQ(f0.extensions.size(), 3u);
    EXPECT_EQ(f0.extensions[0].function, APPLICATION_EXT_FUNC_CODE);
    EXPECT_EQ(f0.extensions[0].bytes, "NETSCAPE2.0");
    // The loop data is a second sub-block of the application extension, which giflib reports as a
    // separate continuation record.
    EXPECT_EQ(f0.extensions[1].function, CONTINUE_EXT_FUNC_CODE);
    EXPECT_EQ(f0.extensions[1].bytes, std::string("\x01\x00\x00", 3));
    EXPECT_EQ(f0.extensions[2].function, GRAPHICS_EXT_FUNC_CODE);
    EXPECT_EQ(f0.delay, 25);
    EXPECT_EQ(f0.transparent, NO_TRANSPARENT_COLOR);
    EXPECT_EQ(f0.disposal, DISPOSE_DO_NOT);
    EXPECT_EQ(f0.colours, 4);
    EXPECT_EQ(f0.screen.at<cv::Vec3b>(0, 2), cv::Vec3b(255, 0, 0));  // BGR of blue

    const auto& f1 = gif.frames[1];
    ASSERT_EQ(f1.extensions.size(), 1u);
    EXPECT_EQ(f1.extensions[0].function, GRAPHICS_EXT_FUNC_CODE);
    EXPECT_EQ(f1.transparent, 1);
    EXPECT_EQ(cv::Rect(f1.left, f1.top, f1.width, f1.height), cv::Rect(0, 0, 2, 2));
    // Transparent pixels show the frame before.
    EXPECT_EQ(f1.screen.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
    // Index 1 is transparent in the second frame, so its black entry must not appear. The green
    // comes from the first frame, which has index 1 at both of these places.
    EXPECT_EQ(f1.screen.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(f1.screen.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 255, 0));
}

TEST(GifWriter, WriteErrorFails) {
    // /dev/full takes the open but refuses every byte; a regular file in its
    // place (put there by a program gone wrong) would take them all.
    struct stat st {};
    ASSERT_TRUE(::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode))
        << "/dev/full is not a character device on this machine: it was replaced, and this "
           "test cannot see a write fail";
    GifWriter writer(::open("/dev/full", O_WRONLY), "out.gif");
    // This stands outside the try because the few header bytes only reach the stdio buffer. The
    // refusal shows once that buffer is flushed, in put_image or at the latest in close.
    writer.put_screen(64, 64);
    const std::vector<std::uint8_t> pixels(64 * 64, 1);
    try {
        writer.put_image(64, 64, {{0, 0, 0}, {9, 9, 9}}, pixels.data());
        writer.close();
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(std::string(f.what()), "Can't write output file: out.gif");
    }
}

}  // namespace
}  // namespace loopforge
