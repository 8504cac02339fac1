// The lock of a mailbox: one run at a time on each mailbox (server host, port and user), whoever
// starts it (the command line, an account of the accounts file, a CGI request). Two runs on one
// mailbox would walk the same messages, each deciding on a listing the other is changing, and a
// server that allows one session per mailbox (RFC 1939, section 8: the maildrop is locked)
// would refuse the second login anyway. The lock is an exclusive flock(2) on a file of its own
// in a private folder: the kernel drops it when the run ends, however it ends (a signal, a crash,
// a kill -9), so that no stale lock is ever left to clean up.
#pragma once

#include "base/deadline.h"
#include "system/descriptor.h"

#include <optional>
#include <string>
#include <string_view>

// How long a run waiting with --wait-lock sleeps between two tries of the lock. The wait polls
// rather than blocking in flock(2) under an alarm: an alarm needs a SIGALRM handler, a process-wide
// setting that the filters and password commands would inherit across fork and that could fire
// after the wait is over; a try every tenth of a second costs nothing and keeps the wait's end
// exact to the same tenth.
constexpr int kLockPollMilliseconds = 100;

// The folder of the lock files: $XDG_RUNTIME_DIR/mailbroom when XDG_RUNTIME_DIR is set and
// absolute (it is per user, private and emptied at logout or boot, which suits a lock), else
// the state folder, `stateDir` when the run names one (--state-dir), else as defaultStateDir
// finds it from XDG_STATE_HOME and HOME. Nullopt when none of them names one. The variables'
// values (nullptr: not set) are untrusted.
std::optional<std::string> lockDirFrom(const char* xdgRuntimeDir,
                                       const std::optional<std::string>& stateDir,
                                       const char* xdgStateHome, const char* home);

// The same from the environment.
std::optional<std::string> defaultLockDir(const std::optional<std::string>& stateDir);

// The lock file's name (without a folder) for `mailbox`, "user@host:port": the mailbox escaped as
// stateFileName escapes it, so that it never leaves the folder, with ".running" in place of
// ".state". That suffix is neither a state file's nor the first-seen lock's (".lock"), so the
// three never meet when the locks fall back to the state folder. `mailbox` is untrusted.
std::string mailboxLockFileName(std::string_view mailbox);

class MailboxLock {
  public:
    enum class Taken {
        Held,     // the lock is ours until this value goes
        Busy,     // another run holds it (and did until `until`, when waiting)
        NoFolder, // no lock file could be made: see `error`; the run goes on without one
    };

    // Takes the lock of `mailbox` in `dir`, creating the folder (mode 0700, parents too) and the
    // file (0600) when missing. With `wait`, tries again every kLockPollMilliseconds until it is
    // free or `until` has passed (an unset Deadline: as long as it takes); else tries once. The
    // descriptor is close-on-exec, so that a filter or password command never holds it on after
    // the run. `error` says why the lock could not be made, for NoFolder.
    static Taken take(const std::string& dir, std::string_view mailbox, bool wait,
                      const Deadline& until, MailboxLock& out, std::string& error);

    // The lock file, for messages.
    const std::string& path() const { return path_; }
    bool held() const { return fd_.isOpen(); }

  private:
    std::string path_;
    Descriptor fd_;
};
