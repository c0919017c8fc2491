/*
 * Compares the bytes on disk after create(), add() and close() with the exact list wanted. Reading
 * back comes after close(), as buffered lines may not have reached the file before it.
 * Parameterised cases cover the layout; the plain tests cover reuse of a path, failed creation and
 * names with line breaks.
 */
#include "tools/mosaicloop/frame_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

// Kept apart from the names: inside one literal, \xBF followed by the b of b_0.jpg would be read
// as one longer hex escape.
const std::string kMark = "\xEF\xBB\xBF";

struct ListCase {
    std::vector<std::string> names;
    std::string bytes;
};

class FrameListBytes : public testing::TestWithParam<ListCase> {};

TEST_P(FrameListBytes, MarkThenEveryNameWithCrLf) {
    testkit::TempDir dir;
    const std::string path = dir / "a.gif.dat";
    FrameList list;
    ASSERT_TRUE(list.create(path).ok());
    for (const auto& n : GetParam().names) ASSERT_TRUE(list.add(n));
    ASSERT_TRUE(list.close());
    EXPECT_EQ(testkit::read_file(path), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FrameListBytes,
    testing::Values(
        // No frames: the mark alone.
        ListCase{{}, kMark},
        ListCase{{"/out/a.gif_0.jpg", "/out/a.gif_1.jpg", "/out/a.gif_2.jpg"},
                 kMark + "/out/a.gif_0.jpg\r\n/out/a.gif_1.jpg\r\n/out/a.gif_2.jpg\r\n"},
        // Blanks, quotes, shell characters and non-ASCII bytes pass unchanged.
        ListCase{{" it's a \"loop\" $x; \xC3\xA9t\xC3\xA9.gif_0.jpg "},
                 kMark + " it's a \"loop\" $x; \xC3\xA9t\xC3\xA9.gif_0.jpg \r\n"}));

// Two names are written first, then one, so leftovers of the longer list would show in the
// comparison.
TEST(FrameList, CreateEmptiesAnOldList) {
    testkit::TempDir dir;
    const std::string path = dir / "l.dat";
    FrameList first;
    ASSERT_TRUE(first.create(path).ok());
    ASSERT_TRUE(first.add("a_0.jpg"));
    ASSERT_TRUE(first.add("a_1.jpg"));
    ASSERT_TRUE(first.close());
    FrameList second;
    ASSERT_TRUE(second.create(path).ok());
    ASSERT_TRUE(second.add("b_0.jpg"));
    ASSERT_TRUE(second.close());
    EXPECT_EQ(testkit::read_file(path), kMark + "b_0.jpg\r\n");
}

TEST(FrameList, RefusesWhatALineCannotCarry) {
    testkit::TempDir dir;
    FrameList list;
    const platform::Result<void> missing = list.create(dir / "missing/l.dat");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.problem().reason, "the folder " + (dir / "missing") + " does not exist");
    EXPECT_FALSE(can_list("a\nb.gif"));
    EXPECT_FALSE(can_list("a\rb.gif"));
    EXPECT_TRUE(can_list("a b.gif"));

    FrameList broken;
    ASSERT_TRUE(broken.create(dir / "l.dat").ok());
    EXPECT_FALSE(broken.add("two\nlines.jpg"));
    // The file did open, so this false comes from the refused name, not from a missing stream.
    EXPECT_FALSE(broken.close());
}

}  // namespace
