// Server text on the user's terminal. A greeting or a reply may hold escape sequences that
// retitle the terminal window (ESC ] 0 ; ... BEL), clear the screen (ESC [ 2 J) or worse, and the
// program shows such text at -v. On a terminal every control character of it becomes a visible
// escape; anywhere else (a file, a pipe, the web server of the CGI) the bytes stay exactly as they
// were received, since scripts read them.
#pragma once

#include "descriptor.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <sys/types.h>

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

// The controlling terminal lent to a helper's process group while it runs. A helper started in a
// process group of its own (so that the whole of it can be killed) is a background job to the
// terminal: reading a passphrase there would stop it with SIGTTIN. As a shell does for a job
// in the foreground, the terminal's foreground group becomes the helper's while the loan lives,
// and this process's group again when it goes; nothing is lent when this process's group did not
// own the terminal (no terminal, a run in the background, a child of a run of several accounts).
class TerminalLoan {
  public:
    TerminalLoan();
    ~TerminalLoan();
    TerminalLoan(const TerminalLoan&) = delete;
    TerminalLoan& operator=(const TerminalLoan&) = delete;

    // Makes `group` the terminal's foreground group, when there is a terminal to lend. Called in
    // the helper before it runs the command, and in this process after the fork, so that the
    // command never runs before the loan whichever of the two comes first.
    void lendTo(pid_t group) const;

  private:
    Descriptor terminal_; // the controlling terminal, open only while it is lent
};
