#include "cgi.h"

#include <cstring>

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a hexadecimal digit, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte that strtol in base 16 gives for the two-character text `first` `second`, cut to its
// low 8 bits. With only two characters there is room for at most one of: a leading blank, a sign,
// or a first digit; whatever stands after that must be a digit to count.
char escapedByte(char first, char second) {
    const int high = hexValue(first);
    const int low = hexValue(second);
    if (high >= 0)
        return static_cast<char>(low >= 0 ? high * 16 + low : high);
    if (low < 0) // no digit at all
        return '\0';
    if (first == '-')
        return static_cast<char>(-low); // the two's complement's low 8 bits, as a cast of long
    if (first == '+' || isCSpace(first))
        return static_cast<char>(low);
    return '\0'; // anything else stops strtol before the digit
}

} // namespace

CgiValue extractCgiParm(std::string_view name, std::string_view query) {
    std::string pattern;
    pattern.reserve(name.size() + 2);
    pattern.append(name).push_back('=');
    size_t start;
    if (query.starts_with(pattern)) {
        start = pattern.size();
    } else {
        pattern.insert(pattern.begin(), '&');
        const size_t found = query.find(pattern);
        if (found == std::string_view::npos)
            return std::nullopt;
        start = found + pattern.size();
    }
    const size_t end = query.find('&', start);
    std::string value(query.substr(start, end == std::string_view::npos ? end : end - start));
    urlDecode(value);
    return value;
}

void urlDecode(std::string& text) {
    size_t write = 0;
    for (size_t read = 0; read < text.size(); ++read, ++write) {
        const char c = text[read];
        if (c == '+') {
            text[write] = ' ';
        } else if (c == '%' && text.size() - read > 2) {
            text[write] = escapedByte(text[read + 1], text[read + 2]);
            read += 2;
        } else {
            text[write] = c;
        }
    }
    text.resize(write);
    // The decoded text ends at its first NUL, as the C string it stands for would.
    text.resize(std::strlen(text.c_str()));
}

void cgiFree(CgiValue& value) {
    if (!value)
        return;
    explicit_bzero(value->data(), value->size());
    value.reset();
}
