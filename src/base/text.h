// Small pieces of text handling that several units need, in one place: the ASCII character
// classes and case folding of the C locale, hexadecimal digits, well-formed UTF-8 and the visible
// escape of a byte. None of them depends on a locale: the program never sets one, and the words
// they compare (URL schemes, media types, host names, POP3 and SASL names) are ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True for the characters isspace() takes in the C locale: space, \t, \n, \v, \f and \r.
bool isCSpace(char c);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hexValue(char c);

// Comparisons in which ASCII letters match their other case and every other byte only itself.
// The texts may be untrusted.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool containsIgnoringCase(std::string_view text, std::string_view word);

// The length of the well-formed UTF-8 sequence (RFC 3629, section 4) at the start of `text`: 1 for
// an ASCII byte, 2 to 4 for a longer sequence, 0 when there is none (an empty text, a stray
// continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut
// short). Continuation bytes may lie between 0x80 and 0x9F: "\xe2\x82\xac" is the euro sign.
// `text` is untrusted.
size_t utf8SequenceLength(std::string_view text);

// Appends `byte` written as "\xHH", with two lower-case hexadecimal digits: how the program shows
// a byte that must not reach a terminal or a page as it is.
void appendByteEscape(std::string& out, unsigned char byte);
