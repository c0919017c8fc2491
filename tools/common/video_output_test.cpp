#include "tools/common/video_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/testkit.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// A folder took the output's name while the video was checked: the commit
// fails with the output's own line, whether the copy with the index at the
// front stands for it or the file itself.
TEST(CommitVideo, AFailedCommitIsTheOutputsOwnLine) {
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "index moved to the front" : "index at the end");
        testkit::TempDir dir;
        const std::string path = dir / "wall.mp4";
        try {
            OutputFile file(path, "Can't write output file: " + path);
            file.write("video", 5);
            auto copy = platform::AtomicFile::create(path);
            ASSERT_TRUE(copy);
            ASSERT_TRUE(copy.value().write("video", 5));
            fs::create_directory(path);
            commit_checked(file, copied ? &copy.value() : nullptr);
            ADD_FAILURE() << "committed over a folder";
        } catch (const platform::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Can't write output file: " + path);
            EXPECT_EQ(e.code(), 1);
            EXPECT_NE(e.reason().find("folder"), std::string::npos) << e.reason();
        }
        // Neither temporary file is left beside the folder, which stays.
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace tools
