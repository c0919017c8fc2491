/*
 * Checks the command line's words against the keys a program scans and tells the user about those
 * that will not do what they seem to. key_of splits the key off a word, nearest_key finds a likely
 * meant key by edit distance, and the note functions build on the two and send their lines through
 * note(). Nothing here changes an option or stops a run, and no state is kept between calls.
 */
#include "tools/common/notes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tools {
namespace {

int distance(const std::string& a, const std::string& b) {
    // Optimal string alignment: a swap of two neighbours counts as one edit.
    const size_t n = a.size(), m = b.size();
    // d[i][j] holds the edits that turn the first i letters of a into the first j of b. Row 0 and
    // column 0 stand for the empty word, so they count plain insertions or deletions.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            // Case costs nothing, so "Width=" is at distance 0 from "width=" and gets suggested.
            // The casts are needed because tolower is undefined for a negative char.
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            // For "lable" and "label", at i = j = 5 the last two letters are crossed: d[3][3] + 1
            // = 1 replaces the 2 that plain edits cost.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

bool is_file(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

void note(const char* program, const std::string& text) {
    // Flushed first so that, where both streams end in one place, the note follows what was
    // printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

std::string key_of(const std::string& word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return {};
    // A space, slash or dot before the first '=' rules the word out as an option, so "dir/a=1.avi"
    // has no key.
    for (size_t i = 0; i < eq; ++i) {
        const unsigned char c = word[i];
        if (!std::isalnum(c) && c != '_' && c != '-') return {};
    }
    return word.substr(0, eq + 1);
}

std::string nearest_key(const std::string& key, const std::vector<std::string>& keys) {
    std::string best;
    int best_distance = 0;
    for (const std::string& k : keys) {
        // With the '=' counted, "fps=" has 4 letters and allows 4 / 3 = 1 edit, while
        // "label_place=" has 12 and is held to 2.
        const int d = distance(key, k);
        // Two edits at most, fewer for short keys: more is another word.
        if (d > std::clamp(static_cast<int>(k.size()) / 3, 1, 2)) continue;
        if (best.empty() || d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

void note_unknown_keys(const char* program, const std::vector<std::string>& keys,
                       const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        const std::string key = key_of(word);
        if (key.empty()) continue;
        // A word matches a key by its prefix, as the scan does.
        const bool known = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
            return word.compare(0, k.size(), k) == 0;
        });
        if (known) continue;
        const std::string near = nearest_key(key, keys);
        note(program, "unknown option " + key + ", ignored" +
                          (near.empty() ? "" : " (did you mean " + near + "?)"));
    }
}

void note_idle_keys(const char* program, const std::vector<std::string>& idle,
                    const std::vector<std::string>& words) {
    for (const std::string& key : idle) {
        const bool given = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
            return w.compare(0, key.size(), key) == 0;
        });
        if (given) note(program, key + " has no effect in " + program);
    }
}

void note_grid_values(const char* program, const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        for (const char* key : {"cols=", "rows="}) {
            if (word.compare(0, 5, key) != 0) continue;
            // strtoll clamps a number too large for it, so that one too comes out above 20; a word
            // without digits gives 0 and no note.
            const long long v = std::strtoll(word.c_str() + 5, nullptr, 10);
            if (v > 20)
                note(program,
                     word + " counts as " + std::string(key) + "20, the most a grid takes");
        }
        if (word.compare(0, 4, "fps=") == 0) {
            const char* text = word.c_str() + 4;
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            const long long whole = std::strtoll(text, nullptr, 10);
            // "fps=29.97" gives 29.97 against 29 and is noted. "fps=25.0" equals 25 and passes, as
            // does text that is no number, where end stays at text.
            if (end != text && v != static_cast<double>(whole))
                note(program, word + " counts as fps=" + std::to_string(whole) +
                                  ": the rate is taken as a whole number");
        }
    }
}

void hint_no_size(const char* program) {
    note(program, std::string("width= or height= is needed (run ") + program +
                      " without arguments to see the usage)");
}

void note_misplaced_names(const char* program, const std::vector<std::string>& keys,
                          const std::string& input, const std::string& output) {
    auto option_like = [&](const std::string& word) {
        // A file or folder that exists may be named like an option; it is then a real name and not
        // misplaced.
        if (is_file(word)) return false;
        const std::string key = key_of(word);
        if (key.empty()) return false;
        return std::any_of(
                   keys.begin(), keys.end(),
                   [&](const std::string& k) { return word.compare(0, k.size(), k) == 0; }) ||
               !nearest_key(key, keys).empty();
    };
    const bool in = option_like(input), out = option_like(output);
    if (!in && !out) return;
    // When both places hold option words, only the input is named, to keep to one line.
    note(program, "\"" + (in ? input : output) + "\" stands where the " +
                      (in ? "input" : "output") +
                      " file name should be: the last two words must name the input and the "
                      "output file, after all options");
}

void note_source_colours(const char* program, const std::string& source,
                         const video::Facts& facts) {
    if (facts.dolby_vision_profile == 5)
        note(program, source +
                          " is Dolby Vision profile 5, which these libraries cannot show in "
                          "its true colours: the pictures' colours may be wrong");
}

}  // namespace tools
