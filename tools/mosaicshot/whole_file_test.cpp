/*
 * Exercises write_whole_file on real files in a temporary folder, first where it succeeds and then
 * where it must return false. Both tests end by counting what the folder holds, so a leftover
 * temporary file fails them even when the contents are right.
 */
#include "whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit.h"

namespace fs = std::filesystem;

namespace {

TEST(WholeFile, WritesReplacesAndFollowsLinks) {
    testkit::TempDir dir;
    const std::string path = dir / "a.vtt";
    ASSERT_TRUE(write_whole_file(path, "first"));
    EXPECT_EQ(testkit::read_file(path), "first");
    ASSERT_TRUE(write_whole_file(path, "second, longer"));
    EXPECT_EQ(testkit::read_file(path), "second, longer");

    fs::create_directory(dir / "real");
    // The link is relative and its target does not exist yet: the write has to resolve real/b.vtt
    // from the link's folder and create it.
    fs::create_symlink("real/b.vtt", dir / "link.vtt");
    ASSERT_TRUE(write_whole_file(dir / "link.vtt", "through the link"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.vtt"));
    EXPECT_EQ(testkit::read_file(dir / "real/b.vtt"), "through the link");

    // Only the files named above: no temporary file stays.
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += !e.is_directory();
    // a.vtt, real/b.vtt and link.vtt, which counts because is_directory follows the link to a
    // file.
    EXPECT_EQ(files, 3);
}

TEST(WholeFile, FailuresLeaveNothingBehind) {
    testkit::TempDir dir;
    fs::create_directory(dir / "taken.vtt");
    std::ofstream(dir / "taken.vtt/keep") << "x";
    EXPECT_FALSE(write_whole_file(dir / "no/such/folder.vtt", "x"));
    EXPECT_FALSE(write_whole_file(dir / "taken.vtt", "x"));
    EXPECT_FALSE(write_whole_file("", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "taken.vtt"));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists();
    EXPECT_EQ(entries, 1);
}

}  // namespace
