// Server text on the user's terminal. A greeting or a reply may hold escape sequences that
// retitle the terminal window (ESC ] 0 ; ... BEL), clear the screen (ESC [ 2 J) or worse, and the
// program shows such text at -v. On a terminal every control character of it becomes a visible
// escape; anywhere else (a file, a pipe, the web server of the CGI) the bytes stay exactly as they
// were received, since scripts read them.
#pragma once

#include "system/descriptor.h"

#include <bitset>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <termios.h>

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

// A terminal made ready to take a password while it lives: its echo is off (the line end the
// user types is still echoed, so that what is printed next starts on a line of its own), and the
// signals that end or stop the program (SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP) are only
// noted, so that none can leave the terminal without echo. When it goes, the terminal's mode
// and the signals' handling are put back as they were, and a noted signal is raised again, so
// that Ctrl-C ends the program the way it would have without the prompt. Every other signal whose
// default action ends the program (SIGALRM, SIGUSR1, SIGXCPU, SIGSEGV, the real-time signals...)
// puts the terminal's mode back from its handler and then ends it as by default. A signal the
// program was started with ignored stays ignored.
class QuietTerminal {
  public:
    // `terminal` must stay open for as long as this lives.
    explicit QuietTerminal(int terminal);
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    // Whether the echo is off: false when `terminal` is no terminal or its mode cannot be set.
    bool ready() const { return changed_; }

    // Waits until the terminal has input to read; false when one of the noted signals came
    // first (or the wait failed), and the prompt is to end.
    bool waitForInput() const;

  private:
    // Sets the handler that puts the terminal back for every signal that ends the program by
    // default and is not noted.
    void restoreOnEveryEnd();

    static constexpr int kNotedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
    std::bitset<NSIG> restoredBy_; // the signals given restoreOnEveryEnd's handler
    int terminal_;
    bool changed_ = false;
    termios before_ = {};
    struct sigaction handlersBefore_[std::size(kNotedSignals)] = {};
    sigset_t maskBefore_ = {};
    sigset_t waitMask_ = {};
};
