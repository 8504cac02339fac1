// Number parsing for text that comes from outside: the command line, the query string and the
// server's replies. Every function here is total: it never overflows, never reads past the view
// and reports "no number" instead of guessing.
#pragma once

#include <optional>
#include <string_view>

// Reads a decimal number the way strtol(text, 0, 10) does: leading white space, an optional sign,
// then as many digits as follow. Reading stops at the first character that is not a digit.
// Returns nothing when no digit follows the sign. A value beyond the range of long is clamped to
// LONG_MIN or LONG_MAX instead of overflowing. `text` is untrusted.
std::optional<long> parseLeadingLong(std::string_view text);

// atoi with defined behaviour: parseLeadingLong clamped to the range of int, 0 without digits.
int parseLeadingInt(std::string_view text);

// Strict parsing in the manner of OpenBSD's strtonum: the whole text must be decimal digits
// (no blanks, no sign, nothing after them) and the value must lie in [min, max]. Returns nothing
// for an empty text, any other character, or a value out of range. `text` is untrusted.
std::optional<long> parseStrictNumber(std::string_view text, long min, long max);

// Reads a size: decimal bytes, or with a suffix k, M or G (any case) for KiB, MiB or GiB. Nothing
// for anything else or a size beyond the range of long. `text` is untrusted.
std::optional<long> parseSize(std::string_view text);
