#include "tools/common/child_share.h"

#include <gtest/gtest.h>

namespace {

TEST(ChildShare, TwiceTheCoresSharedAmongTheChildrenAtWork) {
    struct Case {
        int budget, at_once;
        size_t files;
        int want;
    } cases[] = {
        {15, 15, 28, 2},  // a folder of many files on 15 cores
        {2, 2, 28, 2},    // on 2: the two children share them
        {16, 4, 28, 8},   // jobs=4
        {15, 15, 1, 15},  // one file has every core, no more
        {15, 15, 3, 10}, {1, 1, 5, 1}, {4, 0, 0, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tools::child_share(c.budget, c.at_once, c.files), c.want)
            << c.budget << " cores, " << c.at_once << " at once, " << c.files << " files";
}

}  // namespace
