/*
 * Reads decimal integers from text in two manners: parseLeadingLong and parseLeadingInt take a
 * prefix after leading spaces and an optional sign, saturating instead of overflowing, while
 * parseStrictNumber takes the whole text as unsigned digits within given bounds.
 */
#include "numbers.h"

#include "text.h"

#include <climits>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<long> parseLeadingLong(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && isCSpace(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size() || !isDigit(text[pos]))
        return std::nullopt;

    // Accumulate towards the sign's own limit so that LONG_MIN itself is representable.
    long value = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        const int digit = text[pos] - '0';
        if (negative) {
            // Negative numbers grow downwards so LONG_MIN is reached exactly: with
            // -922337203685477580 accumulated, the digit 8 gives LONG_MIN; any further digit keeps
            // it at LONG_MIN.
            if (value < (LONG_MIN + digit) / 10)
                value = LONG_MIN;
            else
                value = value * 10 - digit;
        } else {
            if (value > (LONG_MAX - digit) / 10)
                value = LONG_MAX;
            else
                value = value * 10 + digit;
        }
    }
    return value;
}

int parseLeadingInt(std::string_view text) {
    // No number at all reads as 0; a long beyond the range of int is pinned to INT_MAX or INT_MIN.
    const long value = parseLeadingLong(text).value_or(0);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::optional<long> parseStrictNumber(std::string_view text, long min, long max) {
    if (text.empty())
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        const int digit = c - '0';
        // Overflow refuses the text instead of saturating.
        if (value > (LONG_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < min || value > max)
        return std::nullopt;
    return value;
}
