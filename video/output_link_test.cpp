#include "video/output_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/videoio.hpp>

#include "platform/files.h"
#include "testkit/testkit.h"
#include "video/codec.h"
#include "video/frame_writer.h"
#include "video/video_out.h"

namespace video {
namespace {

constexpr int kLinkTestFrames = 12;

struct WriterCase {
    const char* leaf;
    const char* code;
    cv::Size size;
    bool frame_writer;  // else VideoOut
    bool same_bytes;    // the container has no random fields: compare with a write by name
};

void write_frames(const WriterCase& c, const platform::AtomicFile& temp) {
    const OpenOutput file{temp.fd(), temp.temp_path(), temp.path()};
    if (c.frame_writer) {
        FrameWriter writer;
        cv::Size evened;
        const platform::Result<void> opened = writer.open(file, c.code, 25, c.size, evened);
        ASSERT_TRUE(opened) << opened.problem().reason;
        for (int i = 0; i < kLinkTestFrames; ++i)
            writer.write(testkit::index_frame(i, c.size.width, c.size.height));
        writer.release();
    } else {
        VideoOut out;
        const platform::Result<void> opened = out.open(file, {c.code}, 25, c.size);
        ASSERT_TRUE(opened) << opened.problem().reason;
        for (int i = 0; i < kLinkTestFrames; ++i)
            out.append(testkit::index_frame(i, c.size.width, c.size.height));
        out.release();
    }
}

// The temporary file is moved away and a link to another file planted at its
// name before the writer opens it: the writer must still write through the
// descriptor, leaving the link's target alone. The bytes are those a write
// by name gives, in containers that seek back to patch their headers too.
TEST(OutputLink, WritersWriteThroughTheDescriptorNotTheName) {
    const WriterCase cases[] = {
        {"out.mkv", "FFV1", {64, 48}, false, false},
        {"out.avi", "MJPG", {64, 48}, false, true},
        {"out.mp4", "mp4v", {64, 48}, false, true},
        {"out.mkv", "FFV1", {63, 47}, true, false},  // encoded by FrameWriter itself
        {"out.avi", "MJPG", {64, 48}, true, true},
        {"out.mov", "mp4v", {64, 48}, true, true},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + c.code + (c.frame_writer ? " FrameWriter" : ""));
        testkit::TempDir dir;
        const std::string victim = dir / "victim";
        testkit::write_file(victim, "not to be touched");
        const std::string moved = dir / (std::string("moved-") + c.leaf);
        {
            platform::AtomicFile file = platform::AtomicFile::create(dir / c.leaf).value();
            ASSERT_EQ(::rename(file.temp_path().c_str(), moved.c_str()), 0);
            ASSERT_EQ(::symlink(victim.c_str(), file.temp_path().c_str()), 0);
            write_frames(c, file);
        }
        EXPECT_TRUE(testkit::read_file(victim) == "not to be touched")
            << "the writer wrote through the link planted at the temporary name";
        const auto frames = testkit::read_all_frames(moved);
        ASSERT_EQ(frames.size(), size_t{kLinkTestFrames});
        for (int i = 0; i < kLinkTestFrames; i += 5)
            EXPECT_EQ(testkit::read_index(frames[i], cv::Rect(cv::Point(), c.size)), i) << i;
        if (!c.same_bytes) continue;
        const std::string by_name = dir / (std::string("by-name-") + c.leaf);
        {
            cv::VideoWriter writer(by_name, c.frame_writer ? cv::CAP_ANY : cv::CAP_FFMPEG,
                                   fourcc_value(c.code), 25, c.size, true);
            ASSERT_TRUE(writer.isOpened());
            for (int i = 0; i < kLinkTestFrames; ++i)
                writer.write(testkit::index_frame(i, c.size.width, c.size.height));
        }
        EXPECT_TRUE(testkit::read_file(moved) == testkit::read_file(by_name));
    }
}

// Where the link leads to the file, it is what the writer is given, and it
// goes with its folder when done.
TEST(OutputLink, LeadsToTheDescriptorsFileAndCleansUp) {
    testkit::TempDir dir;
    platform::AtomicFile file = platform::AtomicFile::create(dir / "out.mkv").value();
    std::string path;
    {
        const OutputLink link(file.fd(), "x.mkv", file.temp_path());
        path = link.path();
        ASSERT_NE(path, file.temp_path());  // /proc is there on Linux
        EXPECT_EQ(std::filesystem::path(path).filename(), "x.mkv");
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat(path.c_str(), &a), 0);
        ASSERT_EQ(::fstat(file.fd(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    // A leaf with a folder in it is no leaf: the fallback stands.
    const OutputLink odd(file.fd(), "a/b.mkv", file.temp_path());
    EXPECT_EQ(odd.path(), file.temp_path());
}

}  // namespace
}  // namespace video
