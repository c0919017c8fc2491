/*
 * Runs the check on small videos really written through OpenCV, then looks at the resulting bytes
 * and decoded frames as well as at the returned values. One test covers counting, moving the index
 * and truncated files; the other swaps the names of open temporary files for links and sees which
 * files were read and written. Frames carry their number in the picture, so a decoded frame tells
 * its place.
 */
#include "video/written_video.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/videoio.hpp>

#include "platform/files.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace video {
namespace {

TEST(CheckVideo, CountsPacketsAndMovesTheIndexToTheFront) {
    testkit::TempDir dir;
    const std::string mp4 = dir / "in.mp4";
    {
        // The writer lives in its own block because its destructor finishes the file; the index
        // must be there before the check reads it.
        cv::VideoWriter w(mp4, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25,
                          cv::Size(64, 48));
        ASSERT_TRUE(w.isOpened());
        for (int i = 0; i < 12; ++i) w << testkit::index_frame(i, 64, 48);
    }
    const std::string front = dir / "front.mp4";
    const VideoCheck check = check_video(mp4, front);
    EXPECT_EQ(check.packets, 12);
    ASSERT_TRUE(check.copied);
    const std::string bytes = testkit::read_file(front), plain = testkit::read_file(mp4);
    // Both marks must be found first: `npos` is the largest value, so a missing one could let the
    // comparisons of position below pass.
    for (const std::string* b : {&bytes, &plain}) {
        ASSERT_NE(b->find("moov"), std::string::npos);
        ASSERT_NE(b->find("mdat"), std::string::npos);
    }
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    EXPECT_GT(plain.find("moov"), plain.find("mdat"));
    const auto frames = testkit::read_all_frames(front);
    ASSERT_EQ(frames.size(), 12u);
    // Frames count from 0, so the twelfth reads 11: the copy decodes through to its last picture.
    EXPECT_EQ(testkit::read_index(frames[11], cv::Rect(0, 0, 64, 48)), 11);

    // Cut short, as on a full disk: the index at the end is gone.
    fs::resize_file(mp4, fs::file_size(mp4) / 2);
    EXPECT_EQ(check_video(mp4).packets, -1);

    const std::string avi = dir / "in.avi";
    testkit::write_index_video(avi, 30, 64, 48, 25, "MJPG");
    EXPECT_EQ(check_video(avi).packets, 30);
    fs::resize_file(avi, fs::file_size(avi) / 2);
    // Holds both for a partial count and for -1, so the test does not depend on how the reader
    // takes a truncated AVI.
    EXPECT_LT(check_video(avi).packets, 30);
    EXPECT_TRUE(index_can_move("a/b.MP4"));
    EXPECT_FALSE(index_can_move("b.mkv"));
}

// Outputs' temporary files are read and copied through their descriptors:
// links planted at their names since are not followed, neither the one the
// check would read nor the one the copy would write.
TEST(CheckVideo, ReadsAndCopiesOutputsThroughTheirDescriptors) {
    testkit::TempDir dir;
    // The lambda returns nothing, as `ASSERT_TRUE` requires, and the file is finished when `w`
    // goes out of scope at its end.
    auto write_mp4 = [](const std::string& path, int frames) {
        cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25,
                          cv::Size(64, 48));
        ASSERT_TRUE(w.isOpened());
        for (int i = 0; i < frames; ++i) w << testkit::index_frame(i, 64, 48);
    };
    // The lengths differ, so the count tells which file was read: 12 for the written one, 5 for
    // the decoy.
    const std::string written = dir / "written.mp4", decoy = dir / "decoy.mp4";
    write_mp4(written, 12);
    write_mp4(decoy, 5);
    const std::string bytes = testkit::read_file(written);
    const std::string victim = dir / "victim";
    testkit::write_file(victim, "not to be touched");
    platform::AtomicFile file = platform::AtomicFile::create(dir / "out.mp4").value();
    platform::AtomicFile front = platform::AtomicFile::create(dir / "out.mp4").value();
    file.write(bytes.data(), bytes.size());
    const std::string moved = dir / "moved.mp4", moved_front = dir / "moved-front.mp4";
    // Renaming leaves the open descriptor on the same file, so the video is now reachable as
    // `moved` while its old name is free for a link.
    ASSERT_EQ(std::rename(file.temp_path().c_str(), moved.c_str()), 0);
    fs::create_symlink(decoy, file.temp_path());
    ASSERT_EQ(std::rename(front.temp_path().c_str(), moved_front.c_str()), 0);
    fs::create_symlink(victim, front.temp_path());

    const OpenOutput front_output{front.fd(), front.temp_path(), front.path()};
    const VideoCheck check = check_video({file.fd(), file.temp_path(), file.path()}, &front_output);
    EXPECT_EQ(check.packets, 12);
    EXPECT_TRUE(check.copied);
    EXPECT_TRUE(testkit::read_file(victim) == "not to be touched");
    // The copy has to turn up under the new name, since that is the file the descriptor still
    // refers to.
    const std::string copy = testkit::read_file(moved_front);
    ASSERT_NE(copy.find("mdat"), std::string::npos);
    EXPECT_LT(copy.find("moov"), copy.find("mdat"));
    EXPECT_EQ(testkit::read_all_frames(moved_front).size(), 12u);
}

}  // namespace
}  // namespace video
