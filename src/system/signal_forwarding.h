// The signals that end a run of several worker processes, taken over while the run lasts: each
// is noted instead of ending the program, so that the run can pass it on to its workers, wait for
// them and hand on what they printed, and only then end as the signal says. SIGCHLD is noted too,
// so that a wait for output also wakes when a worker ends.
#pragma once

#include <csignal>
#include <iterator>

// The signals that end a run of several pieces. Each is passed on to every worker, so that
// `kill` of a cron job stops its mailboxes too instead of leaving them to run on unseen (a
// terminal's Ctrl-C reaches the whole process group anyway, and a second one does no harm).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// While it lives, the ending signals and SIGCHLD are blocked except inside waitMask() (ppoll takes
// them there, so none slips in between a check and the wait) and only noted. A signal the program
// was started with ignored (nohup's SIGHUP) stays ignored. Undone when it goes: what was there
// before is put back, and a noted signal is raised again, so that the run ends as that signal says
// (128 + its number to the shell) once the workers have been waited for and the pieces' output
// handed on. One lives at a time.
class SignalForwarding {
  public:
    SignalForwarding();
    ~SignalForwarding();
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;

    // The mask to wait under: the ending signals let through.
    const sigset_t* waitMask() const { return &waitMask_; }

    // The last ending signal that arrived; 0: none.
    static int endingSignal();

    // Whether SIGCHLD came since the last call: some worker may have ended. Clears the note.
    static bool takeChildEnded();

    // In a worker just forked: the signals as the program found them, so that a piece ends at a
    // signal the way a single run does (nothing sent after it, so nothing deleted).
    void undoInChild() const;

  private:
    struct sigaction before_[std::size(kEndingSignals)] = {};
    struct sigaction childBefore_ = {};
    sigset_t maskBefore_ = {};
    sigset_t waitMask_ = {};
};
