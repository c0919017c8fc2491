#include "tools/mosaicshot/scrub.h"

#include <gtest/gtest.h>

namespace {

TEST(Scrub, Placeholder) {
    EXPECT_EQ(parse_interval("2"), 2000);
}

}  // namespace
