// Query-string parameters: picks one named parameter out of form-encoded text
// (application/x-www-form-urlencoded, as in a CGI program's QUERY_STRING or a form's POST body)
// and decodes its value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// A decoded parameter value, or nothing when the parameter is absent.
using CgiValue = std::optional<std::string>;

// Returns the decoded value of the parameter `name` in `query`, or nothing when it is absent.
// The query is pairs of name "=" value joined by "&". Matching works on the encoded text and is
// case-sensitive: the name counts only where "name=" opens the query or follows an "&", so it never
// matches inside a longer name. The first occurrence wins. The value runs to the next "&" or the
// end of the query and is cut there before it is decoded, so an escaped "&" stays inside it. A
// name followed by "=" and nothing else gives an empty value, a name without "=" is absent. The
// query is left untouched. `query` is untrusted.
CgiValue extractCgiParm(std::string_view name, std::string_view query);

// Decodes form-encoded text in place in a single pass: "+" becomes a blank, "%" and the two
// characters after it become one byte (see below), and everything else stays. A byte produced by
// an escape is never decoded again. The text never grows.
//
// The two characters of an escape are read as strtol reads a two-character text in base 16:
// leading white space and a sign are accepted, reading stops at the first character that is not a
// hexadecimal digit, no digits at all give 0, and the low 8 bits of the number are the byte.
// A decoded byte 0 ends the text there, as it ended the C string this decoding was made for.
// A "%" with fewer than two characters after it is no escape: it and what follows it stay as
// they are. `text` is untrusted.
void urlDecode(std::string& text);

// Releases a value from extractCgiParm, wiping its bytes first: one of them is a password. An
// absent value is accepted and left as it is.
void cgiFree(CgiValue& value);
