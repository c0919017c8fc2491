/*
 * Loads a list file in three steps: read all bytes, check that they are strict UTF-8, then split
 * them into lines. load_list runs the steps in that order, so split_list sees only valid text
 * there, and it turns read errors and bad text into two different Failure messages.
 */
#include "tools/loopforge/list_file.h"

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "tools/loopforge/failure.h"

namespace loopforge {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        // min is the smallest code point that needs this length; a smaller result means an
        // overlong form.
        unsigned min = 0, code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, min = 0x80, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, min = 0x800, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;  // a continuation byte out of place, C0, C1 or F5..FF
        }
        // p[extra] must still lie inside the text. For E2 82 alone, two bytes are left and extra
        // is 2, so it is refused before the loop reads past the end.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // E0 80 AF decodes to 0x2F, below the 0x800 of a three-byte form, and is refused here.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

std::vector<std::string> split_list(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise add an empty entry.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // After a final line end start equals the size, so no empty entry follows.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> load_list(const std::string& path) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    std::string text;
    bool ok = file != nullptr;
    if (ok) {
        try {
            char buffer[65536];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
                text.append(buffer, n);
            }
            // fread returns 0 both at the end and on an error; only ferror tells them apart.
            ok = !std::ferror(file.get());
        } catch (const std::length_error&) {
            ok = false;  // larger than memory can hold
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) throw Failure("Can't read list file: " + path);
    if (!is_valid_utf8(text)) throw Failure("List file is not valid UTF-8: " + path);
    return split_list(text);
}

}  // namespace loopforge
