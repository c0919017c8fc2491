#pragma once

#include <string_view>

namespace loopforge {

// Whole-text conversion: an optional sign and decimal digits, nothing else,
// within 32 bits; any other text gives `fallback`.
int to_int_def(std::string_view text, int fallback);

}  // namespace loopforge
