/*
 * Locale-free helpers for ASCII case-insensitive comparison, hexadecimal digits and UTF-8
 * validation. The comparisons share one lower-case-folding predicate, which they pass to
 * std::equal and std::search. The UTF-8 check reads the lead byte, narrows the range allowed for
 * the first continuation byte and then checks the rest.
 */
#include "base/text.h"

#include <algorithm>

namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(char a, char b) {
    return lowerAscii(a) == lowerAscii(b);
}

// False past the end, so a sequence cut short fails here instead of reading beyond the view.
bool inRange(std::string_view text, size_t i, unsigned char low, unsigned char high) {
    if (i >= text.size())
        return false;
    const auto byte = static_cast<unsigned char>(text[i]);
    return byte >= low && byte <= high;
}

} // namespace

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator std::equal returns false when the lengths differ, so neither text is read
    // past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameIgnoringCase);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), sameIgnoringCase) !=
           text.end();
}

size_t utf8SequenceLength(std::string_view text) {
    if (text.empty())
        return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    unsigned char low = 0x80, high = 0xbf; // the range of the first continuation byte
    size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;  // no overlong forms
        high = lead == 0xf4 ? 0x8f : 0xbf; // nothing above U+10FFFF
    } else {
        return 0; // a continuation byte, an overlong lead (0xC0, 0xC1) or no lead at all
    }
    // Only the first continuation byte gets the narrowed range: lead 0xE0 followed by 0x80 would
    // be an overlong form, so it returns 0.
    if (!inRange(text, 1, low, high))
        return 0;
    for (size_t k = 2; k < length; ++k)
        if (!inRange(text, k, 0x80, 0xbf))
            return 0;
    return length;
}

void appendByteEscape(std::string& out, unsigned char byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    // The high four bits pick the first digit: 0x1b gives '1', then 'b', written "\x1b".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}
