/*
 * Checks OutputFile against a real folder: a file that cannot be made, one that is written and
 * committed, and a second commit.
 */
#include "tools/common/output_file.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tools {
namespace {

TEST(OutputFile, AProblemIsTheProgramsErrorWithItsMessageCodeAndReason) {
    testkit::TempDir dir;
    const std::string path = dir / "missing/out.gif";
    try {
        OutputFile file(path, "Can't write: " + path, 3);
        // Reached only when the constructor did not throw.
        ADD_FAILURE() << "made in a folder that does not exist";
    } catch (const platform::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't write: " + path);
        EXPECT_EQ(e.code(), 3);
        // The reason names the folder that is missing, not the file.
        EXPECT_EQ(e.reason(), "the folder " + dir / "missing" + " does not exist");
    }

    // Made outside the try block, as the same object is needed again for the second commit.
    OutputFile file(dir / "out.gif", "Can't write");
    file.write("new", 3);
    file.commit();
    EXPECT_EQ(testkit::read_file(dir / "out.gif"), "new");
    // A second commit has nothing to rename: the same Error, with why.
    try {
        file.commit();
        ADD_FAILURE() << "committed twice";
    } catch (const platform::Error& e) {
        EXPECT_EQ(std::make_pair(std::string(e.what()), e.reason()),
                  std::make_pair(std::string("Can't write"), std::string("nothing was written")));
    }
}

}  // namespace
}  // namespace tools
