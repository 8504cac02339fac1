#include "base/numbers.h"

#include "base/text.h"

#include <charconv>
#include <climits>
#include <system_error>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The end of the run of decimal digits that starts at `from`.
size_t digitsEnd(std::string_view text, size_t from) {
    while (from < text.size() && isDigit(text[from]))
        ++from;
    return from;
}

} // namespace

// std::from_chars reads the digits (and a minus sign right before them), never past them, and
// says when the value does not fit instead of overflowing: strtol's clamping is then ours to do.
std::optional<long> parseLeadingLong(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && isCSpace(text[pos]))
        ++pos;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '+' || negative))
        ++pos;
    const size_t end = digitsEnd(text, pos);
    if (end == pos)
        return std::nullopt;

    // From the minus sign on, so that LONG_MIN, whose magnitude long cannot hold, reads too.
    const size_t from = negative ? pos - 1 : pos;
    long value = 0;
    const std::errc error = std::from_chars(text.data() + from, text.data() + end, value).ec;
    if (error == std::errc::result_out_of_range)
        return negative ? LONG_MIN : LONG_MAX;
    return value;
}

int parseLeadingInt(std::string_view text) {
    const long value = parseLeadingLong(text).value_or(0);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// std::from_chars takes a minus sign, which a strict number never has: the text must begin with a
// digit before it is read at all.
std::optional<long> parseStrictNumber(std::string_view text, long min, long max) {
    if (text.empty() || !isDigit(text.front()))
        return std::nullopt;
    long value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<long> parseSize(std::string_view text) {
    long unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K':
            unit = 1L << 10;
            break;
        case 'm':
        case 'M':
            unit = 1L << 20;
            break;
        case 'g':
        case 'G':
            unit = 1L << 30;
            break;
        }
        if (unit != 1)
            text.remove_suffix(1);
    }
    const auto number = parseStrictNumber(text, 0, LONG_MAX / unit);
    if (!number)
        return std::nullopt;
    return *number * unit;
}
