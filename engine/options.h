// The option scan shared by the grid tools: key=value words before the two
// file names, matched by prefix, numbers read the way atoi reads them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/mosa_data.h"

struct OptionKey {
    std::string key;  // including the "="
    std::function<void(const char* value)> apply;
};

// atoi's reading (leading blanks, a sign, digits up to the first non-digit;
// no digits gives 0), saturated to the int range instead of overflowing.
int parse_int(const char* text);

// The common keys of every grid tool, in their scan order, writing into `m`.
std::vector<OptionKey> common_keys(MosaData& m);

// The text keys of the tools that draw a header: font= and font_size= into
// `m`, header_format='s template (unchecked) into `header_format`.
std::vector<OptionKey> text_keys(MosaData& m, std::optional<std::string>& header_format);

// Inserts `key` right after the key named `after` (used for keys that a tool
// tests in the middle of the common table).
void insert_key_after(std::vector<OptionKey>& keys, const std::string& after, OptionKey key);

// Tests every word against every key by prefix; a later word wins.
void scan_words(const std::vector<OptionKey>& keys, const std::vector<std::string>& words);

// Scans argv[1] .. argv[argc - 3], the words before the two file names.
void scan_options(const std::vector<OptionKey>& keys, int argc, const char* const* argv);

// The size-mode rule: sets m.size_mode, or returns false when neither a width
// nor a height was given (the tool then ends with -1 without a word).
bool apply_size_mode(MosaData& m);
