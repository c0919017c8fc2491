/*
 * Checks the listing and time rules on real files in temporary folders, and the naming, parsing
 * and sharding rules on strings alone. The shard test uses generated names that are the same on
 * each run, so its tolerances pass or fail repeatably.
 */
#include "tools/common/library_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>

#include "platform/error.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace tools {
namespace {

// The tree holds one example of each rule: hidden files and folders, a skipped folder with a video
// deep inside, an upper-case extension, a name without one, and links to a file and to a folder.
TEST(ListLibrary, SortedWithHiddenNamesAndTheOutputFolderLeftOut) {
    testkit::TempDir dir;
    const fs::path in = dir.path() / "in";
    for (const char* d : {"2019/b", ".cache", "sheets/x", "zz"}) fs::create_directories(in / d);
    for (const char* f : {"b.MKV", "a.mp4", "notes.nfo", "2019/b/c.avi", "2019/a.mov",
                          ".cache/h.mp4", "2019/.d.mp4", "sheets/x/s.mp4", "zz/cover.jpg", "noext"})
        testkit::write_file(in / f, "x");
    // Named like a video but not a regular file, so it must be listed with video false. The
    // listing only stats it; opening a FIFO to read would wait for a writer.
    ASSERT_EQ(mkfifo((in / "pipe.mp4").c_str(), 0600), 0);
    fs::create_directory_symlink(in, in / "loop");  // a link back up is not followed
    fs::create_symlink(in / "a.mp4", in / "link.mp4");

    std::vector<std::pair<std::string, bool>> got;
    for (const LibraryFile& f : list_library(in, (in / "sheets").string())) {
        EXPECT_TRUE(f.problem.empty()) << f.rel;
        got.emplace_back(f.rel, f.video);
    }
    // Byte order puts the digit of "2019" before the letters, and "2019/a.mov" before
    // "2019/b/c.avi". The link to a.mp4 counts as a video of its own.
    const std::vector<std::pair<std::string, bool>> want = {
        {"2019/a.mov", true}, {"2019/b/c.avi", true}, {"a.mp4", true},
        {"b.MKV", true},      {"link.mp4", true},     {"noext", false},
        {"notes.nfo", false}, {"pipe.mp4", false},    {"zz/cover.jpg", false}};
    EXPECT_EQ(got, want);
    // The top folder can't be opened, which throws instead of giving an entry with a problem; the
    // empty skip leaves nothing out.
    EXPECT_THROW(list_library((dir.path() / "missing").string(), ""), platform::Error);
}

// The last two cases have no extension to replace: one dot belongs to the folder, the other starts
// the file name. Both get ".jpg" appended.
TEST(LibraryOutputName, ReplacesTheExtensionOfTheFileNameOnly) {
    const std::pair<const char*, const char*> cases[] = {{"a.mkv", "a.jpg"},
                                                         {"2019/a.mkv", "2019/a.jpg"},
                                                         {"a.b.mp4", "a.b.jpg"},
                                                         {"d.x/clip", "d.x/clip.jpg"},
                                                         {"d/.mp4", "d/.mp4.jpg"}};
    for (const auto& [rel, out] : cases) EXPECT_EQ(library_output_name(rel, ".jpg"), out) << rel;
}

TEST(ParseShard, TakesIndexOverCount) {
    // The zeros in refused cases are fillers, since index and count are compared only when parsing
    // succeeds. "3/3" is refused because indexes stop at count - 1.
    const std::tuple<const char*, bool, int, int> cases[] = {
        {"0/3", true, 0, 3},  {"2/3", true, 2, 3}, {"0/1", true, 0, 1}, {"3/3", false, 0, 0},
        {"1", false, 0, 0},   {"/3", false, 0, 0}, {"1/", false, 0, 0}, {"-1/3", false, 0, 0},
        {"a/3", false, 0, 0}, {"1/0", false, 0, 0}};
    for (const auto& [text, ok, index, count] : cases) {
        int i = -1, n = -1;
        EXPECT_EQ(parse_shard(text, i, n), ok) << text;
        if (ok) {
            EXPECT_EQ(std::make_pair(i, n), std::make_pair(index, count)) << text;
        }
    }
}

std::vector<std::string> film_names(int from, int to) {
    std::vector<std::string> names;
    // Years run from 1950 to 2019 and repeat every 70 films, so film 0 and film 70 share a folder
    // and differ only in their number.
    for (int i = from; i < to; ++i)
        names.push_back("Films/" + std::to_string(1950 + i % 70) + "/film " + std::to_string(i) +
                        ".mkv");
    return names;
}

TEST(ShardOf, BalancedAndStableWhenFilesOrPartsAreAdded) {
    const std::vector<std::string> names = film_names(0, 3000);
    std::map<std::string, int> before;
    std::vector<int> sizes(3);
    for (const auto& n : names) {
        const int s = shard_of(n, 3);
        ASSERT_TRUE(s >= 0 && s < 3);
        ++sizes[s];
        before[n] = s;
    }
    // 3000 names over 3 parts is 1000 each; a tenth either way is allowed because hashing is only
    // roughly even.
    for (int s : sizes) EXPECT_NEAR(s, 1000, 100);
    // New files take a part of their own; no old file moves.
    for (const auto& n : film_names(3000, 3100)) (void)shard_of(n, 3);
    for (const auto& [n, s] : before) EXPECT_EQ(shard_of(n, 3), s) << n;
    // One part more: about a quarter of the files move, all into the new part.
    int moved = 0;
    for (const auto& [n, s] : before) {
        const int now = shard_of(n, 4);
        if (now != s) {
            ++moved;
            // Parts 0 to 2 keep their scores when a fourth joins, so a file can change part only
            // where part 3 now scores highest.
            EXPECT_EQ(now, 3) << n;
        }
    }
    // A fourth part should win a quarter of the 3000 files, which is 750.
    EXPECT_NEAR(moved, 750, 100);
    for (const auto& n : names) EXPECT_EQ(shard_of(n, 1), 0);
}

TEST(OutputsNewer, EveryOutputMustBeThereAndNotOlder) {
    testkit::TempDir dir;
    const std::string src = dir / "a.mkv", one = dir / "a.jpg", two = dir / "a.jpg.vtt";
    for (const auto& f : {src, one, two}) testkit::write_file(f, "x");
    // Sets the access and modification times in whole seconds, so the order of the files doesn't
    // hang on how fast the test writes them. A failed ASSERT leaves only this lambda, not the
    // test.
    auto stamp = [](const std::string& f, time_t t) {
        const utimbuf times{t, t};
        ASSERT_EQ(utime(f.c_str(), &times), 0);
    };
    stamp(src, 1000);
    stamp(one, 2000);
    stamp(two, 2000);
    EXPECT_TRUE(outputs_newer(src, {one, two}));
    EXPECT_FALSE(outputs_newer(src, {one, two, dir / "a_1.jpg"}));  // one missing
    EXPECT_FALSE(outputs_newer(src, {}));
    // One second older than the source's 1000 is enough to fail, although the other output still
    // stands at 2000.
    stamp(two, 999);  // the source changed after it was made
    EXPECT_FALSE(outputs_newer(src, {one, two}));
}

}  // namespace
}  // namespace tools
