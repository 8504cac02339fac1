// Server text on the user's terminal. A greeting or a reply may hold escape sequences that
// retitle the terminal window (ESC ] 0 ; ... BEL), clear the screen (ESC [ 2 J) or worse, and the
// program shows such text at -v. On a terminal every control character of it becomes a visible
// escape; anywhere else (a file, a pipe, the web server of the CGI) the bytes stay exactly as they
// were received, since scripts read them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// `text` with every control character written as "\xHH" (two lower-case hexadecimal digits):
// the C0 controls but tab, carriage return and line feed, DEL, and the C1 controls, in their UTF-8
// form (0xC2 0x80 to 0xC2 0x9F, both bytes escaped) or as raw bytes 0x80 to 0x9F outside any
// well-formed UTF-8 sequence (which an 8-bit terminal acts on). Everything else, other UTF-8 and
// the bytes of other encodings included, stays.
// `text` is untrusted.
std::string escapeControls(std::string_view text);

// True when `stream` is a terminal; decided once per stream, at its first use.
bool isTerminal(FILE* stream);

// Server text as it is to be written to `stream`: escapeControls(text) on a terminal, otherwise
// `text` unchanged. `text` is untrusted.
std::string shownText(FILE* stream, std::string_view text);
