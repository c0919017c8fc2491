/*
 * Checks file_exists against real entries in a temporary directory: plain file, folder, links to
 * both, a dangling link and names that match nothing.
 */
#include "tools/loopforge/file_exists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace loopforge {
namespace {

namespace fs = std::filesystem;

TEST(FileExists, RegularFilesOnlyThroughLinks) {
    testkit::TempDir dir;
    const std::string file = dir / "list.dat";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is tested.
    std::ofstream(file) << "x";
    fs::create_directory(dir / "folder");
    fs::create_symlink(file, dir / "link");
    // Nothing creates "gone", so following this link fails.
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_symlink(dir / "folder", dir / "folder_link");

    EXPECT_TRUE(file_exists(file));
    EXPECT_TRUE(file_exists(dir / "link"));
    EXPECT_FALSE(file_exists(dir / "folder"));
    EXPECT_FALSE(file_exists(dir / "folder_link"));
    EXPECT_FALSE(file_exists(dir / "dangling"));
    EXPECT_FALSE(file_exists(dir / "missing"));
    EXPECT_FALSE(file_exists(""));
    // A NUL must not cut the name down to an existing file.
    EXPECT_FALSE(file_exists(file + std::string(1, '\0') + "x"));
}

}  // namespace
}  // namespace loopforge
