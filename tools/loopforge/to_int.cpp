/*
 * Builds the value digit by digit in 64 bits and checks the range as it goes, giving the fallback
 * at the first thing that does not fit.
 */
#include "tools/loopforge/to_int.h"

#include <cstdint>
#include <limits>

namespace loopforge {

int to_int_def(std::string_view text, int fallback) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fallback;
    // Magnitude of INT_MIN, so that "-2147483648" converts.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
        if (value > limit) return fallback;
    }
    if (negative) value = -value;
    // 2147483648 passes the loop's limit for the sake of the minus sign; without one it is refused
    // here.
    if (value > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(value);
}

}  // namespace loopforge
