/*
 * Checks the file-writing code against a real file system: atomic outputs, temporary names,
 * leftover removal, creation of new files and scratch files. The tests that make files work in a
 * TempDir of their own, and look at both the returned Problem and what stands in the folder
 * afterwards. Counting the folder's entries shows up a temporary file left behind. Objects under
 * test are declared after their TempDir, so they are destroyed, and drop their temporaries, while
 * the folder still exists.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/error.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Counts names directly in `dir`, hidden ones too, so a forgotten temporary raises the number. A
// symbolic link counts as one entry and is not followed.
size_t count(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// An output file that the test needs made (a Problem ends the test).
AtomicFile new_output_file(const std::string& path) {
    Result<AtomicFile> file = AtomicFile::create(path);
    if (!file) throw std::runtime_error(path + ": " + file.problem().reason);
    // AtomicFile can be moved but not copied. The object left in the Result has no temporary name
    // and no descriptor, so its destruction removes nothing.
    return std::move(file.value());
}

TEST(AtomicFile, OldOutputStaysUntilTheCommitAndNothingIsLeftWithoutOne) {
    testkit::TempDir dir;
    testkit::write_file(dir / "out.mp4", "old");
    {
        // Lives only in this block: leaving it without commit() runs the destructor, which closes
        // and unlinks the temporary file.
        AtomicFile file = new_output_file(dir / "out.mp4");
        // Hidden, beside the output, with its extension.
        const fs::path temp = file.temp_path();
        EXPECT_EQ(temp.parent_path(), dir.path());
        EXPECT_EQ(temp.filename().string()[0], '.');
        EXPECT_EQ(temp.extension(), ".mp4");
        ASSERT_TRUE(file.write("new", 3).ok());
        EXPECT_EQ(testkit::read_file(dir / "out.mp4"), "old");
    }
    EXPECT_EQ(testkit::read_file(dir / "out.mp4"), "old");
    EXPECT_EQ(count(dir.path()), 1u);

    // Moved, it is still the one file: committed once, removed by no one.
    AtomicFile moved = new_output_file(dir / "out.mp4");
    // The move empties the temporary name of `moved` and sets its descriptor and slot to -1, so
    // only `file` can close, commit or remove the temporary.
    AtomicFile file = std::move(moved);
    ASSERT_TRUE(file.write("new", 3).ok());
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(testkit::read_file(dir / "out.mp4"), "new");
    EXPECT_EQ(count(dir.path()), 1u);
    // Committed, it has nothing left to commit.
    EXPECT_EQ(file.commit().problem().kind, Problem::Kind::kBadInput);
}

TEST(AtomicFile, ALinkKeepsPointingAtTheReplacedFileAndItsMode) {
    testkit::TempDir dir;
    testkit::write_file(dir / "real.png", "old");
    // 0640 differs from the 0600 that mkostemps gives and from the 0644 of a plain create under
    // the usual umask 022, so finding it at the end shows that the old file's mode was carried
    // over.
    fs::permissions(dir / "real.png", fs::perms(0640));
    fs::create_symlink("real.png", dir / "link.png");
    // The link is resolved here, so the temporary is named after real.png and the later rename
    // lands on real.png, leaving link.png alone.
    AtomicFile file = new_output_file(dir / "link.png");
    ASSERT_TRUE(file.write("new", 3).ok());
    ASSERT_TRUE(file.commit().ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(testkit::read_file(dir / "real.png"), "new");
    EXPECT_EQ(fs::status(dir / "real.png").permissions(), fs::perms(0640));
    EXPECT_EQ(count(dir.path()), 2u);
}

TEST(AtomicFile, AFileThatCannotBeMadeIsAProblemWithItsKindReasonAndErrno) {
    testkit::TempDir dir;
    fs::create_directory(dir / "folder.gif");
    testkit::write_file(dir / "file", "x");
    // The kIo cases get as far as mkostemps and carry its errno. The kBadInput ones are turned
    // down before any file is made, so their err stays 0.
    const struct {
        std::string path;
        Problem::Kind kind;
        std::string reason;
        int err;
    } cases[] = {
        {dir / "missing/out.gif", Problem::Kind::kIo,
         "the folder " + dir / "missing" + " does not exist", ENOENT},
        {dir / "file/out.gif", Problem::Kind::kIo, "a part of " + dir / "file" + " is not a folder",
         ENOTDIR},
        {dir / "folder.gif", Problem::Kind::kBadInput,
         dir / "folder.gif" + " is a folder, not a file", 0},
        {"", Problem::Kind::kBadInput, "the name is empty", 0},
    };
    for (const auto& c : cases) {
        const Result<AtomicFile> file = AtomicFile::create(c.path);
        ASSERT_FALSE(file.ok()) << c.path;
        EXPECT_EQ(file.problem().kind, c.kind) << c.path;
        EXPECT_EQ(file.problem().reason, c.reason);
        EXPECT_EQ(file.problem().err, c.err) << c.path;
    }
    // Just folder.gif and file: the failed creations left nothing.
    EXPECT_EQ(count(dir.path()), 2u);
}

TEST(TemporaryName, IsExactlyThatOfOneOutput) {
    // For a.jpg a match is ".a.jpg-" (7 characters), six letters or digits, then ".jpg" (4), 17 in
    // all. Five or seven letters fail on the length, while Ab3-Yz has the right length and fails
    // only on its characters. The tail starts at the last dot, hence .gz for a.tar.gz, and a
    // leading dot alone gives no tail, as for .hidden.
    const struct {
        std::string leaf, name;
        bool is;
    } cases[] = {
        {"a.jpg", ".a.jpg-Ab3xYz.jpg", true},
        {"a.tar.gz", ".a.tar.gz-000000.gz", true},
        {"noext", ".noext-abcdef", true},
        {".hidden", "..hidden-abcdef", true},
        {"a.jpg", ".a.jpg-Ab3xY.jpg", false},    // five letters
        {"a.jpg", ".a.jpg-Ab3xYzz.jpg", false},  // seven
        {"a.jpg", ".a.jpg-Ab3-Yz.jpg", false},   // not a letter mkostemps draws
        {"a.jpg", ".a.jpg-Ab3xYz.png", false},
        {"a.jpg", "a.jpg-Ab3xYz.jpg", false},  // not hidden
        {"a.jpg", ".ba.jpg-Ab3xYz.jpg", false},
        {"a.jpg", ".a_0.jpg-Ab3xYz.jpg", false},  // another output in the folder
        {"a_0.jpg", ".a.jpg-Ab3xYz.jpg", false},
        {"a.jpg.vtt", ".a.jpg-Ab3xYz.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.leaf, c.name), c.is) << c.name;
    // What AtomicFile makes is named so.
    testkit::TempDir dir;
    const AtomicFile file = new_output_file(dir / "out.mp4");
    // Ties the name check to a name that mkostemps really filled in, so that the two cannot drift
    // apart.
    EXPECT_TRUE(is_temporary_name("out.mp4", fs::path(file.temp_path()).filename()));
}

TEST(TemporaryName, LeftoversOfOneOutputGoAndNothingElse) {
    testkit::TempDir dir;
    const std::vector<std::string> mine = {".a.jpg-Ab3xYz.jpg", ".a.jpg-000000.jpg"};
    const std::vector<std::string> others = {
        "a.jpg", ".a_0.jpg-Ab3xYz.jpg", ".a.jpg-Ab3xYz.png", ".a.jpg-Ab3xY.jpg", "a.jpg.dat",
    };
    for (const auto& n : mine) testkit::write_file(dir / n, "left");
    for (const auto& n : others) testkit::write_file(dir / n, "kept");
    // Of the right name but no file mkostemps made: a folder and a link.
    fs::create_directory(dir / ".a.jpg-folder.jpg");
    // "linked" and "folder" have six letters, so both names match and only the file type saves
    // them. The check must use lstat: stat would follow this link to a.jpg, a regular file, and
    // the link would be removed.
    fs::create_symlink("a.jpg", dir / ".a.jpg-linked.jpg");

    Result<std::vector<std::string>> removed = remove_leftover_temporaries(dir / "a.jpg");
    ASSERT_TRUE(removed.ok()) << removed.problem().reason;
    // readdir gives no fixed order. Once sorted, the 000000 name comes before Ab3xYz, which is why
    // mine[1] is expected first.
    std::sort(removed.value().begin(), removed.value().end());
    EXPECT_EQ(removed.value(), (std::vector<std::string>{dir / mine[1], dir / mine[0]}));
    for (const auto& n : mine) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : others) EXPECT_EQ(testkit::read_file(dir / n), "kept") << n;
    EXPECT_TRUE(fs::is_directory(dir / ".a.jpg-folder.jpg"));
    EXPECT_TRUE(fs::is_symlink(dir / ".a.jpg-linked.jpg"));

    // A folder that cannot be opened is a Problem, not an empty list.
    const Result<std::vector<std::string>> missing = remove_leftover_temporaries(dir / "no/a.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.problem().err, ENOENT);
}

// Device nodes of our own, never the system's: a test gone wrong must not
// replace /dev/null.
void make_node(const std::string& path, mode_t kind) {
    // A FIFO takes no device number, hence the 0. Making a character device needs privilege on
    // Linux; without it this assertion fails and shows the errno. It leaves only this helper, and
    // the calling test goes on.
    ASSERT_EQ(::mknod(path.c_str(), kind | 0666, kind == S_IFCHR ? makedev(1, 3) : 0), 0)
        << path << ": " << std::strerror(errno);
}

// Uses lstat, so a link is reported as a link and not as what it points to. A missing path is of
// no kind.
bool is_kind(const std::string& path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

TEST(AtomicFile, ReplacesNothingButARegularFile) {
    testkit::TempDir dir;
    make_node(dir / "dev.png", S_IFCHR);
    make_node(dir / "fifo.png", S_IFIFO);
    fs::create_symlink("dev.png", dir / "link.png");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir / "dev.png", dir / "dev.png" + " is a character device, not a file"},
        {dir / "fifo.png", dir / "fifo.png" + " is a FIFO, not a file"},
        {dir / "link.png",
         dir / "link.png" + " is a character device, not a file (a link to dev.png)"},
    };
    for (const auto& c : cases) {
        const Result<AtomicFile> file = AtomicFile::create(c.path);
        ASSERT_FALSE(file.ok()) << c.path;
        EXPECT_EQ(file.problem().kind, Problem::Kind::kBadInput);
        EXPECT_EQ(file.problem().reason, c.reason);
    }
    EXPECT_TRUE(is_kind(dir / "dev.png", S_IFCHR));
    EXPECT_TRUE(is_kind(dir / "fifo.png", S_IFIFO));
    EXPECT_TRUE(is_kind(dir / "link.png", S_IFLNK));
    // The two nodes and the link: each refusal came before a temporary was made.
    EXPECT_EQ(count(dir.path()), 3u);

    // Put in the output's place while it is written: still not replaced.
    AtomicFile file = new_output_file(dir / "late.png");
    // Nothing stood at late.png when the file was created, so only the second look that commit()
    // takes, just before the rename, can notice the device.
    ASSERT_TRUE(file.write("new", 3).ok());
    make_node(dir / "late.png", S_IFCHR);
    EXPECT_EQ(file.commit().problem().reason,
              dir / "late.png" + " is a character device, not a file");
    EXPECT_TRUE(is_kind(dir / "late.png", S_IFCHR));
}

TEST(AtomicFile, ALinkAtTheOutputIsRefusedWhereLinksAreRefused) {
    testkit::TempDir dir;
    testkit::write_file(dir / "target.txt", "theirs");
    fs::create_symlink("target.txt", dir / "out.jpg");
    // Sets an environment variable for the whole process. It is unset below, or later tests in
    // this process that write through a link would be refused.
    refuse_linked_outputs();
    EXPECT_EQ(AtomicFile::create(dir / "out.jpg").problem().reason,
              "the output is a symbolic link");
    // A link planted after the start is replaced, not followed.
    {
        AtomicFile file = new_output_file(dir / "late.jpg");
        ASSERT_TRUE(file.write("new", 3).ok());
        // commit() finds this link with lstat and returns before the rename, so the link stays and
        // target.txt is not written.
        fs::create_symlink("target.txt", dir / "late.jpg");
        EXPECT_EQ(file.commit().problem().reason, "the output is a symbolic link");
    }
    ::unsetenv("MOSAIC_REFUSE_LINKED_OUTPUTS");
    EXPECT_EQ(testkit::read_file(dir / "target.txt"), "theirs");
    EXPECT_TRUE(is_kind(dir / "out.jpg", S_IFLNK));
    EXPECT_TRUE(is_kind(dir / "late.jpg", S_IFLNK));
    // target.txt and the two links. The temporary of the refused commit went when `file` left its
    // block.
    EXPECT_EQ(count(dir.path()), 3u);
}

TEST(CreateNewFile, NeverOpensWhatStandsAtTheName) {
    testkit::TempDir dir;
    testkit::write_file(dir / "target.txt", "theirs");
    fs::create_symlink("target.txt", dir / "link.jpg");
    // Points at nothing, yet the name is taken: an exclusive create fails on the link itself
    // instead of making missing.txt through it.
    fs::create_symlink("missing.txt", dir / "dangling.jpg");
    make_node(dir / "dev.jpg", S_IFCHR);
    // Shares its content with target.txt, so opening and truncating it would destroy "theirs".
    // create_new_file unlinks this name on its first attempt and creates a separate file on the
    // second.
    fs::create_hard_link(dir / "target.txt", dir / "hard.jpg");
    const struct {
        std::string name;
        std::string reason;  // empty: created
    } cases[] = {
        {"link.jpg", dir / "link.jpg" + " is a symbolic link, not a file"},
        {"dangling.jpg", dir / "dangling.jpg" + " is a symbolic link, not a file"},
        {"dev.jpg", dir / "dev.jpg" + " is a character device, not a file"},
        {"hard.jpg", ""},  // a regular file: it goes, and its other name keeps the content
        {"new.jpg", ""},
    };
    for (const auto& c : cases) {
        const Result<int> fd = create_new_file(dir / c.name);
        if (!c.reason.empty()) {
            ASSERT_FALSE(fd.ok()) << c.name;
            EXPECT_EQ(fd.problem().reason, c.reason);
            continue;
        }
        ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.problem().reason;
        EXPECT_TRUE(write_all(fd.value(), "ours", 4).ok());
        ::close(fd.value());
        EXPECT_EQ(testkit::read_file(dir / c.name), "ours");
    }
    EXPECT_EQ(testkit::read_file(dir / "target.txt"), "theirs");
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
    EXPECT_TRUE(is_kind(dir / "dev.jpg", S_IFCHR));
}

TEST(WriteAll, AFailedWriteIsAProblemWithItsErrno) {
    // On Linux every write to this device fails with ENOSPC, which gives a full disk without
    // filling one.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const Result<void> written = write_all(fd, "ours", 4);
    ::close(fd);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.problem().kind, Problem::Kind::kIo);
    EXPECT_EQ(written.problem().err, ENOSPC);
}

TEST(ScratchFiles, RemovesOnlyWhatItCreated) {
    testkit::TempDir dir;
    testkit::write_file(dir / "file", "someone else's");
    ScratchFiles scratch;
    EXPECT_TRUE(scratch.create(dir / "a.dat").ok());
    // Unlinks the empty a.dat and makes a new one under the same name. The entry that create()
    // registered goes by path, so it covers the new file too.
    EXPECT_TRUE(scratch.write(dir / "a.dat", "abc", 3).ok());
    EXPECT_EQ(testkit::read_file(dir / "a.dat"), "abc");
    // Under a regular file: not created, so nothing to remove or complain about.
    const Result<void> under_file = scratch.create(dir / "file/b.dat");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.problem().err, ENOTDIR);
    EXPECT_EQ(under_file.problem().reason, describe_errno(ENOTDIR, dir / "file/b.dat"));
    // Empty means that nothing stayed behind. Had the failed create been registered, unlinking
    // file/b.dat would fail with ENOTDIR, which is not excused as ENOENT is, and the path would be
    // listed here.
    EXPECT_EQ(scratch.remove_all(), std::vector<std::string>{});
    EXPECT_EQ(count(dir.path()), 1u);
    EXPECT_EQ(testkit::read_file(dir / "file"), "someone else's");
}

}  // namespace
}  // namespace platform
