/*
 * Runs a table of accepted and refused texts through to_int_def, with both 32-bit edges and their
 * first neighbours outside.
 */
#include "tools/loopforge/to_int.h"

#include <gtest/gtest.h>

namespace loopforge {
namespace {

TEST(ToIntDef, WholeTextOrFallback) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"250", 250},
        {"0", 0},
        {"-40", -40},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        // everything else gives the fallback
        {"", 1000},
        {"fast", 1000},
        {"-", 1000},
        {"+", 1000},
        {" 250", 1000},
        {"250 ", 1000},
        {"25x", 1000},
        {"2.5", 1000},
        {"0x10", 1000},
        {"--5", 1000},
        {"2147483648", 1000},
        {"-2147483649", 1000},
        {"99999999999999999999", 1000},
    };
    // No accepted row has the value 1000, so a fallback can't pass for a conversion.
    for (const auto& c : cases) {
        EXPECT_EQ(to_int_def(c.text, 1000), c.expected) << '"' << c.text << '"';
    }
    // A second fallback shows that the argument is returned, not a fixed 1000.
    EXPECT_EQ(to_int_def("x", -3), -3);
}

}  // namespace
}  // namespace loopforge
