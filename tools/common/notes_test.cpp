/*
 * Pins which words count as options and how far a misspelt key may be from a known one before
 * nothing is suggested.
 */
#include "tools/common/notes.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Notes, KeyOfAWordAndTheNearestKnownKey) {
    EXPECT_EQ(key_of("cols=4"), "cols=");
    EXPECT_EQ(key_of("clip.mp4"), "");
    EXPECT_EQ(key_of("a b=1"), "");
    EXPECT_EQ(key_of("=5"), "");

    const std::vector<std::string> keys = {
        "width=", "height=", "cols=", "rows=", "fps=", "label_place=", "label_type=", "frames="};
    // "fpx=" is one edit from "fps=", all that a four-letter key allows; "speed=" is further from
    // each key than its limit.
    const struct {
        const char* key;
        const char* nearest;
    } cases[] = {
        {"lable_place=", "label_place="},  // two letters swapped
        {"Width=", "width="},              // letter case
        {"colz=", "cols="},
        {"frame=", "frames="},
        {"label_typ=", "label_type="},
        {"fpx=", "fps="},
        {"speed=", ""},  // nothing close
        {"lbl=", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_key(c.key, keys), c.nearest) << c.key;
}

}  // namespace
}  // namespace tools
