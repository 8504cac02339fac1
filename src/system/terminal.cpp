#include "system/terminal.h"

#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool isC0OrDel(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7f;
}

// A C1 control's code (0x80 to 0x9F): the second byte of its UTF-8 form, which begins with 0xC2,
// or a raw byte that an 8-bit terminal acts on (0x9B is CSI, like ESC [).
bool isC1(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9f;
}

} // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t sequence = byte >= 0x80 ? utf8SequenceLength(text.substr(i)) : 0;
        if (sequence == 2 && byte == 0xc2 && isC1(static_cast<unsigned char>(text[i + 1]))) {
            appendByteEscape(out, byte);
            appendByteEscape(out, static_cast<unsigned char>(text[++i]));
        } else if (sequence > 0) {
            out.append(text.substr(i, sequence));
            i += sequence - 1;
        } else if (isC0OrDel(byte) || isC1(byte)) {
            appendByteEscape(out, byte);
        } else {
            out += text[i]; // printable, or a byte of another encoding that no terminal acts on
        }
    }
    return out;
}

bool isTerminal(FILE* stream) {
    // Standard output and standard error are asked once each: the echo of a long walk would
    // otherwise cost a system call per line. Other streams are asked every time.
    static std::optional<bool> outIsTerminal, errIsTerminal;
    std::optional<bool>* known = stream == stdout   ? &outIsTerminal
                                 : stream == stderr ? &errIsTerminal
                                                    : nullptr;
    if (known != nullptr && *known)
        return **known;
    const int fd = fileno(stream);
    const bool terminal = fd >= 0 && isatty(fd) == 1;
    if (known != nullptr)
        *known = terminal;
    return terminal;
}

std::string shownText(FILE* stream, std::string_view text) {
    return isTerminal(stream) ? escapeControls(text) : std::string(text);
}

namespace {

// Runs tcsetpgrp with SIGTTOU blocked: a process of a background group that changes the
// foreground group would otherwise be stopped by it (giving the terminal back is such a change).
void setForegroundGroup(int terminal, pid_t group) {
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetpgrp(terminal, group);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

TerminalLoan::TerminalLoan() {
    // /dev/tty is the controlling terminal whatever the standard descriptors are; without one
    // the open fails (ENXIO) and nothing is lent.
    terminal_.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal_.isOpen() && tcgetpgrp(terminal_.get()) != getpgrp())
        terminal_.reset();
}

TerminalLoan::~TerminalLoan() {
    if (terminal_.isOpen())
        setForegroundGroup(terminal_.get(), getpgrp());
}

void TerminalLoan::lendTo(pid_t group) const {
    if (terminal_.isOpen())
        setForegroundGroup(terminal_.get(), group);
}

namespace {

// The last noted signal; 0: none. A handler can only leave a note.
volatile sig_atomic_t notedSignal = 0;

extern "C" void notePromptSignal(int signal) {
    notedSignal = signal;
}

// The terminal and the mode a handler puts back before a signal ends the program: tcsetattr is
// async-signal-safe. -1: no prompt is showing.
int terminalToRestore = -1;
termios modeToRestore = {};

extern "C" void restoreTerminalAndEnd(int signal) {
    if (terminalToRestore >= 0)
        tcsetattr(terminalToRestore, TCSANOW, &modeToRestore);
    // SA_RESETHAND has made the action the default again, and SA_NODEFER lets it act at once.
    raise(signal);
}

// Whether the default action of `signal` ends the program (with or without a core dump): not for
// those that cannot be caught, are ignored by default, or stop the program.
bool endsByDefault(int signal) {
    switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return false;
    default:
        return true;
    }
}

} // namespace

QuietTerminal::QuietTerminal(int terminal) : terminal_(terminal) {
    notedSignal = 0;
    // The signals first: a Ctrl-C between the mode change and the handlers would leave the echo
    // off. Blocked except while waiting (ppoll), so that none slips in between a check and the
    // wait.
    sigset_t block;
    sigemptyset(&block);
    for (size_t i = 0; i < std::size(kNotedSignals); ++i) {
        sigaction(kNotedSignals[i], nullptr, &handlersBefore_[i]);
        if (handlersBefore_[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction noting = {};
        noting.sa_handler = notePromptSignal;
        sigemptyset(&noting.sa_mask);
        sigaction(kNotedSignals[i], &noting, nullptr);
        sigaddset(&block, kNotedSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &maskBefore_);
    waitMask_ = maskBefore_;
    for (const int signal : kNotedSignals)
        sigdelset(&waitMask_, signal);
    if (tcgetattr(terminal_, &before_) != 0)
        return;
    restoreOnEveryEnd();
    termios quiet = before_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL | ICANON;
    changed_ = tcsetattr(terminal_, TCSAFLUSH, &quiet) == 0;
}

void QuietTerminal::restoreOnEveryEnd() {
    terminalToRestore = terminal_;
    modeToRestore = before_;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!endsByDefault(signal) || std::find(std::begin(kNotedSignals), std::end(kNotedSignals),
                                                signal) != std::end(kNotedSignals))
            continue;
        struct sigaction before = {};
        // A signal the program ignores or handles itself is left to it; glibc's own real-time
        // signals cannot be changed (sigaction fails) and are left too.
        if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
            (before.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction restoring = {};
        restoring.sa_handler = restoreTerminalAndEnd;
        restoring.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&restoring.sa_mask);
        if (sigaction(signal, &restoring, nullptr) == 0)
            restoredBy_.set(static_cast<size_t>(signal));
    }
}

QuietTerminal::~QuietTerminal() {
    if (changed_)
        tcsetattr(terminal_, TCSAFLUSH, &before_);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (restoredBy_.test(static_cast<size_t>(signal)))
            sigaction(signal, &byDefault, nullptr);
    terminalToRestore = -1;
    for (size_t i = 0; i < std::size(kNotedSignals); ++i)
        sigaction(kNotedSignals[i], &handlersBefore_[i], nullptr);
    sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
    if (const int signal = notedSignal; signal != 0)
        raise(signal);
}

bool QuietTerminal::waitForInput() const {
    for (;;) {
        if (notedSignal != 0)
            return false;
        pollfd readable = {terminal_, POLLIN, 0};
        const int ready = ppoll(&readable, 1, nullptr, &waitMask_);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}
