/*
 * Plain-value checks of the codes chosen for a file name, and of a code's packed integer against
 * OpenCV's own.
 */
#include "video/codec.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

namespace video {
namespace {

TEST(DefaultCodes, FollowTheExtensionInAnyCase) {
    struct Case {
        const char* name;
        std::vector<std::string> codes;
    };
    // The last rows have no extension: neither a dot in a directory's name nor a bare "mp4" counts
    // as one.
    const Case cases[] = {
        {"wall.mp4", {"avc1", "mp4v"}},
        {"out/Wall.MOV", {"avc1", "mp4v"}},
        {"a.b.mkv", {"avc1", "mp4v"}},
        {"wall.avi", {"MJPG"}},
        {"wall.WebM", {"VP80", "VP90"}},
        {"wall.flv", {"MJPG"}},
        {"wall", {"MJPG"}},
        {"dir.mp4/wall", {"MJPG"}},
        {"mp4", {"MJPG"}},
    };
    for (const Case& c : cases) EXPECT_EQ(default_codes(c.name), c.codes) << c.name;
}

TEST(FourccValue, IsTheWritersCodeOfTheFirstFourCharacters) {
    EXPECT_EQ(fourcc_value("avc1"), cv::VideoWriter::fourcc('a', 'v', 'c', '1'));
    // Characters after the fourth are ignored, so a longer string gives the same value.
    EXPECT_EQ(fourcc_value("FFV1 and more"), cv::VideoWriter::fourcc('F', 'F', 'V', '1'));
    // Bytes above 127 count as 128..255, not as negative chars.
    EXPECT_EQ(static_cast<uint32_t>(fourcc_value("\xe9\x01\x02\xff")), 0xff0201e9u);
}

}  // namespace
}  // namespace video
