#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

size_t count(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, OldOutputStaysUntilTheCommitAndNothingIsLeftWithoutOne) {
    testkit::TempDir dir;
    testkit::write_file(dir / "out.mp4", "old");
    {
        AtomicFile file(dir / "out.mp4", "failed");
        // Hidden, beside the output, with its extension.
        const fs::path temp = file.temp_path();
        EXPECT_EQ(temp.parent_path(), dir.path());
        EXPECT_EQ(temp.filename().string()[0], '.');
        EXPECT_EQ(temp.extension(), ".mp4");
        file.write("new", 3);
        EXPECT_EQ(testkit::read_file(dir / "out.mp4"), "old");
    }
    EXPECT_EQ(testkit::read_file(dir / "out.mp4"), "old");
    EXPECT_EQ(count(dir.path()), 1u);

    AtomicFile file(dir / "out.mp4", "failed");
    file.write("new", 3);
    file.commit();
    EXPECT_EQ(testkit::read_file(dir / "out.mp4"), "new");
    EXPECT_EQ(count(dir.path()), 1u);
}

TEST(AtomicFile, ALinkKeepsPointingAtTheReplacedFileAndItsMode) {
    testkit::TempDir dir;
    testkit::write_file(dir / "real.png", "old");
    fs::permissions(dir / "real.png", fs::perms(0640));
    fs::create_symlink("real.png", dir / "link.png");
    AtomicFile file(dir / "link.png", "failed");
    file.write("new", 3);
    file.commit();
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(testkit::read_file(dir / "real.png"), "new");
    EXPECT_EQ(fs::status(dir / "real.png").permissions(), fs::perms(0640));
    EXPECT_EQ(count(dir.path()), 2u);
}

TEST(AtomicFile, FailsWithTheGivenMessageCodeAndAReason) {
    testkit::TempDir dir;
    fs::create_directory(dir / "folder.gif");
    testkit::write_file(dir / "file", "x");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir / "missing/out.gif", "the folder " + dir / "missing" + " does not exist"},
        {dir / "file/out.gif", "a part of " + dir / "file" + " is not a folder"},
        {dir / "folder.gif", dir / "folder.gif" + " is a folder"},
        {"", "the name is empty"},
    };
    for (const auto& c : cases) {
        try {
            AtomicFile file(c.path, "Can't write: " + c.path, 3);
            ADD_FAILURE() << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Can't write: " + c.path);
            EXPECT_EQ(e.code(), 3);
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
    EXPECT_EQ(count(dir.path()), 2u);
}

TEST(ScratchFiles, RemovesOnlyWhatItCreated) {
    testkit::TempDir dir;
    testkit::write_file(dir / "file", "someone else's");
    ScratchFiles scratch;
    EXPECT_TRUE(scratch.create(dir / "a.dat").ok());
    EXPECT_TRUE(scratch.write(dir / "a.dat", "abc", 3).ok());
    EXPECT_EQ(testkit::read_file(dir / "a.dat"), "abc");
    // Under a regular file: not created, so nothing to remove or complain about.
    const Result<void> under_file = scratch.create(dir / "file/b.dat");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.problem().err, ENOTDIR);
    EXPECT_EQ(under_file.problem().reason, describe_errno(ENOTDIR, dir / "file/b.dat"));
    EXPECT_EQ(scratch.remove_all(), std::vector<std::string>{});
    EXPECT_EQ(count(dir.path()), 1u);
    EXPECT_EQ(testkit::read_file(dir / "file"), "someone else's");
}

}  // namespace
}  // namespace platform
