/*
 * Takes an exclusive lock on one mailbox so that two runs do not work on it at once. It picks a
 * folder (an absolute $XDG_RUNTIME_DIR, else the state folder), creates it, opens a ".running"
 * file named like the mailbox's state file, and flocks it, polling until the deadline when asked
 * to wait. The lock lasts as long as the descriptor kept in the MailboxLock stays open.
 */
#include "mailbox_lock.h"

#include "first_seen.h"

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

std::string withReason(const std::string& sentence) {
    return sentence + ": " + std::strerror(errno);
}

// Creates `dir` and the folders above it that are missing, each 0700. One that exists is taken as
// it is: $XDG_RUNTIME_DIR is the user's own, and the state folder is what the state uses too.
bool makeFolders(const std::string& dir, std::string& error) {
    // The search starts at 1, so a leading '/' yields no empty prefix: "/a/b" tries "/a", then the
    // whole "/a/b" once find returns npos.
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string folder = dir.substr(0, end);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = withReason("cannot create the lock folder " + folder);
            return false;
        }
        if (end == std::string::npos)
            return true;
    }
}

void sleepMilliseconds(int milliseconds) {
    // 1500 ms becomes {1 s, 500000000 ns}.
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left back into `pause`, so an interrupted sleep resumes for
    // the rest only.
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
    // The sentence stateDirFrom might write is dropped; its nullopt becomes this result.
    std::string ignored;
    return stateDirFrom(xdgStateHome, home, ignored);
}

std::optional<std::string> defaultLockDir(const std::optional<std::string>& stateDir) {
    return lockDirFrom(std::getenv("XDG_RUNTIME_DIR"), stateDir, std::getenv("XDG_STATE_HOME"),
                       std::getenv("HOME"));
}

std::string mailboxLockFileName(std::string_view mailbox) {
    std::string name = stateFileName(mailbox);
    // Cuts as many characters as ".state" holds and appends ".running": "x.state" gives
    // "x.running".
    name.resize(name.size() - kStateSuffix.size());
    return name.append(kLockSuffix);
}

MailboxLock::Taken MailboxLock::take(const std::string& dir, std::string_view mailbox, bool wait,
                                     const Deadline& until, MailboxLock& out, std::string& error) {
    if (!makeFolders(dir, error))
        return Taken::NoFolder;
    MailboxLock lock;
    lock.path_ = dir + "/" + mailboxLockFileName(mailbox);
    // Not following a link: another user's link in a shared folder must not make us create or
    // lock a file of their choosing.
    lock.fd_.reset(open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.fd_.isOpen()) {
        error = withReason("cannot open the lock file " + lock.path_);
        return Taken::NoFolder;
    }
    // Non-blocking, so that waiting stays bounded by `until` instead of blocking in flock.
    while (flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error = withReason("cannot lock " + lock.path_);
            return Taken::NoFolder;
        }
        // `out` gets only the path, for the caller's message; the descriptor closes with `lock`,
        // leaving no lock taken.
        if (!wait || until.hasPassed()) {
            out.path_ = lock.path_;
            return Taken::Busy;
        }
        const int left = until.remainingMilliseconds();
        // Sleeps one poll interval, or less when the deadline is nearer; a negative remainder
        // takes the full interval.
        sleepMilliseconds(left < 0 || left > kLockPollMilliseconds ? kLockPollMilliseconds : left);
    }
    // Moving hands over the descriptor, so the lock stays held in `out`.
    out = std::move(lock);
    return Taken::Held;
}
