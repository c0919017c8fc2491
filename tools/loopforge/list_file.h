// The frame list file: UTF-8 text, one entry per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loopforge {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Splits list text into entries: a leading byte-order mark is skipped, a line
// ends at CR LF, LF or CR, a line end at the very end adds no empty entry, and
// nothing is trimmed.
std::vector<std::string> split_list(std::string_view text);

// Reads and splits the list file; throws Failure when it cannot be read or is
// not valid UTF-8.
std::vector<std::string> load_list(const std::string& path);

}  // namespace loopforge
