#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace fs = std::filesystem;
using Kind = platform::FolderWatch::Event::Kind;

namespace {

// Reads events until one of `kind` at `path` comes, for up to 10 s.
bool wait_for(platform::FolderWatch& w, Kind kind, const std::string& path,
              std::vector<platform::FolderWatch::Event>* seen = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        pollfd p{w.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        for (const auto& e : w.read()) {
            if (seen != nullptr) seen->push_back(e);
            if (e.kind == kind && e.path == path) return true;
        }
    }
    return false;
}

TEST(FolderWatch, FollowsFilesAndFoldersAsTheyComeAndGo) {
    testkit::TempDir dir;
    const std::string root = dir.path().string();
    fs::create_directories(root + "/a/b");
    fs::create_directories(root + "/skipped");
    auto opened = platform::FolderWatch::open();
    ASSERT_TRUE(opened) << opened.problem().reason;
    platform::FolderWatch w = std::move(opened).value();
    const auto missed =
        w.add_tree(root, [&](const std::string& p) { return p == root + "/skipped"; });
    EXPECT_EQ(missed.folders, 0);
    EXPECT_EQ(w.watched(), 3u);  // root, a, a/b

    testkit::write_file(root + "/a/b/clip.mkv", "x");
    EXPECT_TRUE(wait_for(w, Kind::kFile, root + "/a/b/clip.mkv"));

    // A folder made, then a file in it once its watch is added.
    fs::create_directories(root + "/new");
    EXPECT_TRUE(wait_for(w, Kind::kFolder, root + "/new"));
    w.add_tree(root + "/new", [](const std::string&) { return false; });
    testkit::write_file(root + "/new/late.mp4", "y");
    EXPECT_TRUE(wait_for(w, Kind::kFile, root + "/new/late.mp4"));

    // Nothing is told from a folder left out.
    testkit::write_file(root + "/skipped/x.mp4", "z");
    fs::rename(root + "/a/b/clip.mkv", root + "/a/b/renamed.mkv");
    std::vector<platform::FolderWatch::Event> seen;
    EXPECT_TRUE(wait_for(w, Kind::kMovedIn, root + "/a/b/renamed.mkv", &seen));
    bool gone = false;
    for (const auto& e : seen) {
        EXPECT_EQ(e.path.find("skipped"), std::string::npos) << e.path;
        gone = gone || (e.kind == Kind::kGone && e.path == root + "/a/b/clip.mkv");
    }
    EXPECT_TRUE(gone);

    // A folder renamed is one moved in.
    fs::rename(root + "/new", root + "/newer");
    EXPECT_TRUE(wait_for(w, Kind::kFolderMovedIn, root + "/newer"));
    w.add_tree(root + "/newer", [](const std::string&) { return false; });
    fs::rename(root + "/newer", root + "/new");
    EXPECT_TRUE(wait_for(w, Kind::kFolderMovedIn, root + "/new"));
    w.add_tree(root + "/new", [](const std::string&) { return false; });

    // A folder moved away takes its watches with it; a file deleted is gone.
    fs::rename(root + "/a", dir.path().parent_path() / (dir.path().filename().string() + "-out"));
    EXPECT_TRUE(wait_for(w, Kind::kFolderGone, root + "/a"));
    EXPECT_EQ(w.watched(), 2u);  // root, new
    fs::remove(root + "/new/late.mp4");
    EXPECT_TRUE(wait_for(w, Kind::kGone, root + "/new/late.mp4"));
    fs::remove_all(dir.path().parent_path() / (dir.path().filename().string() + "-out"));
}

}  // namespace
