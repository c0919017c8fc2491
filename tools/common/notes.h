// Lines on standard error that tell the user what the program made of the
// command line. Standard output and exit codes never change because of them.
#pragma once

#include <string>
#include <vector>

#include "video/frame_source.h"

namespace tools {

// "<program>: <text>" on standard error.
void note(const char* program, const std::string& text);

// The key of a key=value word ("cols=" for "cols=4"); empty when the word has
// no such form.
std::string key_of(const std::string& word);

// The known key closest to `key` by edits (letter case, a typo, a swap),
// or empty when none is close.
std::string nearest_key(const std::string& key, const std::vector<std::string>& keys);

// A note for each word of the form key=value whose key is none of `keys`,
// with the nearest key when one is close.
void note_unknown_keys(const char* program, const std::vector<std::string>& keys,
                       const std::vector<std::string>& words);

// A note for each word that sets one of `idle` keys, which this program
// scans but does not use.
void note_idle_keys(const char* program, const std::vector<std::string>& idle,
                    const std::vector<std::string>& words);

// Notes for the grid tools' values that are taken otherwise than written:
// cols= and rows= above 20, and an fps= that is not a whole number.
void note_grid_values(const char* program, const std::vector<std::string>& words);

// The hint for a run without width= and height=, which ends with exit code 255.
void hint_no_size(const char* program);

// One line when a file name's place holds an option word: the names were
// left out or came before the options.
void note_misplaced_names(const char* program, const std::vector<std::string>& keys,
                          const std::string& input, const std::string& output);

// A note when the source's colours cannot be shown as they are meant:
// Dolby Vision profile 5 stores its pictures in a form only its own
// decoder turns into colours.
void note_source_colours(const char* program, const std::string& source, const video::Facts& facts);

}  // namespace tools
