/*
 * Turns key=value words into writes on a MosaData. Each table entry pairs a prefix with a function
 * holding a reference to the field it fills, so a table must not outlive the MosaData, or the
 * header_format, it was built on. scan_words runs the words through the table, and apply_size_mode
 * is for afterwards, since it reads the width and height that the scan stores.
 */
#include "engine/options.h"

#include <climits>
#include <cstring>

int parse_int(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // One sign at most is taken: "+-5" stops at the second sign and gives 0.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The cap is one above INT_MAX so that "-2147483648" still comes out exact; capping at
        // every digit also keeps value * 10 far inside long long.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

std::vector<OptionKey> common_keys(MosaData& m) {
    auto number = [](int32_t& field) { return [&field](const char* v) { field = parse_int(v); }; };
    // Only the upper end is held: cols=25 stores 20, while zero and negative counts pass through.
    auto capped = [](int32_t& field) {
        return [&field](const char* v) {
            field = parse_int(v);
            if (field > kMaxGrid) field = kMaxGrid;
        };
    };
    return {
        {"width=", number(m.width)},
        {"height=", number(m.height)},
        {"cols=", capped(m.cols)},
        {"rows=", capped(m.rows)},
        {"blocks=", number(m.blocks)},
        {"fps=", [&m](const char* v) { m.fps = parse_int(v); }},
        {"info_file=", [&m](const char*) { m.info_file = true; }},
        {"background_color=", number(m.background_color)},
        {"border_color=", number(m.border_color)},
        {"shadow_color=", number(m.shadow_color)},
        {"label_color=", number(m.label_color)},
        {"shadow_label_color=", number(m.shadow_label_color)},
        {"outer_border_size=", number(m.outer_border_size)},
        {"border_size=", number(m.border_size)},
        {"cell_spacing=", number(m.cell_spacing)},
        {"shadow_size=", number(m.shadow_size)},
        {"label_type=", number(m.label_type)},
        {"label_place=", number(m.label_place)},
        {"label_value=", number(m.label_value)},
        {"ending_frames=", number(m.ending_frames)},
    };
}

std::vector<OptionKey> text_keys(MosaData& m, std::optional<std::string>& header_format) {
    return {
        {"font=", [&m](const char* v) { m.font = v; }},
        {"font_size=", [&m](const char* v) { m.font_size = parse_int(v); }},
        {"header_format=", [&header_format](const char* v) { header_format = v; }},
    };
}

void insert_key_after(std::vector<OptionKey>& keys, const std::string& after, OptionKey key) {
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->key == after) {
            // The insert invalidates `it`, so the loop must end here.
            keys.insert(it + 1, std::move(key));
            return;
        }
    }
    keys.push_back(std::move(key));
}

void scan_words(const std::vector<OptionKey>& keys, const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        for (const auto& k : keys) {
            // A word shorter than the key cannot match, and the "=" in the key keeps font= from
            // catching font_size=.
            if (word.compare(0, k.key.size(), k.key) == 0) k.apply(word.c_str() + k.key.size());
        }
    }
}

void scan_options(const std::vector<OptionKey>& keys, int argc, const char* const* argv) {
    // With argc 5 the words are argv[1] and argv[2].
    if (argc > 3) scan_words(keys, std::vector<std::string>(argv + 1, argv + argc - 2));
}

bool apply_size_mode(MosaData& m) {
    if (m.width != 0 && m.height != 0) {
        m.size_mode = 0;
    } else if (m.width != 0) {
        m.size_mode = 1;
    } else if (m.height != 0) {
        m.size_mode = 2;
    } else {
        return false;
    }
    return true;
}
