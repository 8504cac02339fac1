/*
 * Finds the folder for mailbox locks, names each mailbox's lock file and takes the lock, polling
 * when the caller will wait. take builds the folder and file with the lock_file helpers, and moves
 * the descriptor into `out` only once the flock is held, so a Busy or failed try leaves `out`
 * without one.
 */
#include "state/mailbox_lock.h"

#include "state/lock_file.h"

#include "state/first_seen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

constexpr std::string_view kStateSuffix = ".state";
constexpr std::string_view kLockSuffix = ".running";

void sleepMilliseconds(int milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still to sleep into `pause`, so a signal resumes the rest rather
    // than restarting: 250 ms starts as {0, 250000000}.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<std::string> lockDirFrom(const char* xdgRuntimeDir,
                                       const std::optional<std::string>& stateDir,
                                       const char* xdgStateHome, const char* home) {
    if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/')
        return std::string(xdgRuntimeDir) + "/mailbroom";
    if (stateDir && !stateDir->empty())
        return stateDir;
    std::string ignored;
    return stateDirFrom(xdgStateHome, home, ignored);
}

std::optional<std::string> defaultLockDir(const std::optional<std::string>& stateDir) {
    return lockDirFrom(std::getenv("XDG_RUNTIME_DIR"), stateDir, std::getenv("XDG_STATE_HOME"),
                       std::getenv("HOME"));
}

std::string mailboxLockFileName(std::string_view mailbox) {
    std::string name = stateFileName(mailbox);
    // stateFileName always ends in ".state", so cutting that length off leaves the escaped name:
    // "x.state" becomes "x.running".
    name.resize(name.size() - kStateSuffix.size());
    return name.append(kLockSuffix);
}

MailboxLock::Taken MailboxLock::take(const std::string& dir, std::string_view mailbox, bool wait,
                                     const Deadline& until, MailboxLock& out, std::string& error) {
    if (!makePrivateFolders(dir, "the lock folder", error))
        return Taken::NoFolder;
    MailboxLock lock;
    lock.path_ = dir + "/" + mailboxLockFileName(mailbox);
    if (!openLockFile(lock.path_, lock.fd_, error))
        return Taken::NoFolder;
    for (LockTry tried; (tried = tryLock(lock.fd_, lock.path_, error)) != LockTry::Held;) {
        if (tried == LockTry::Failed)
            return Taken::NoFolder;
        if (!wait || until.hasPassed()) {
            // Only the path is handed out, for the caller's message; the local lock's descriptor
            // closes on return.
            out.path_ = lock.path_;
            return Taken::Busy;
        }
        const int left = until.remainingMilliseconds();
        // Sleeps the shorter of the poll interval and what is left: with 30 ms left it sleeps 30,
        // tries once more, then reports Busy if still taken.
        sleepMilliseconds(left < 0 || left > kLockPollMilliseconds ? kLockPollMilliseconds : left);
    }
    out = std::move(lock);
    return Taken::Held;
}
