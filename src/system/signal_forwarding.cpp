#include "system/signal_forwarding.h"

namespace {

// The last ending signal that arrived; 0: none. A signal handler can only leave a note.
volatile sig_atomic_t endingSignalNoted = 0;

extern "C" void noteEndingSignal(int signal) {
    endingSignalNoted = signal;
}

// Set when SIGCHLD came: some worker may have ended. It interrupts the wait for output (ppoll), so
// that a worker that has ended is collected even while what it left running holds its pipes
// open, and spares a look at every worker after each wake-up that was only output.
volatile sig_atomic_t childEndedNoted = 0;

extern "C" void noteChildEnded(int) {
    childEndedNoted = 1;
}

} // namespace

SignalForwarding::SignalForwarding() {
    endingSignalNoted = 0;
    childEndedNoted = 0;
    sigset_t block;
    sigemptyset(&block);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        struct sigaction noting = {};
        noting.sa_handler = noteEndingSignal;
        sigemptyset(&noting.sa_mask);
        sigaction(kEndingSignals[i], nullptr, &before_[i]);
        if (before_[i].sa_handler == SIG_IGN)
            continue;
        sigaction(kEndingSignals[i], &noting, nullptr);
        sigaddset(&block, kEndingSignals[i]);
    }
    struct sigaction noteEnd = {};
    noteEnd.sa_handler = noteChildEnded;
    noteEnd.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&noteEnd.sa_mask);
    sigaction(SIGCHLD, &noteEnd, &childBefore_);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &maskBefore_);
    waitMask_ = maskBefore_;
    for (int signal : kEndingSignals)
        sigdelset(&waitMask_, signal);
    sigdelset(&waitMask_, SIGCHLD);
}

SignalForwarding::~SignalForwarding() {
    undoInChild();
    if (const int signal = endingSignalNoted; signal != 0)
        raise(signal);
}

int SignalForwarding::endingSignal() {
    return endingSignalNoted;
}

bool SignalForwarding::takeChildEnded() {
    if (childEndedNoted == 0)
        return false;
    childEndedNoted = 0;
    return true;
}

void SignalForwarding::undoInChild() const {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
        sigaction(kEndingSignals[i], &before_[i], nullptr);
    sigaction(SIGCHLD, &childBefore_, nullptr);
    sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
}
