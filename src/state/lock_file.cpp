/*
 * Creates private folders and opens and flocks lock files for the first-seen state and the mailbox
 * lock. A caller makes the folder with makePrivateFolders, opens the file with openLockFile, then
 * calls tryLock on that descriptor. Each reports failure as a sentence in `error`, with the
 * system's reason where errno has one.
 */
#include "state/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno, so it must run right after the failing call, before anything else can change it.
std::string withReason(const std::string& sentence) {
    return sentence + ": " + std::strerror(errno);
}

} // namespace

bool makePrivateFolders(const std::string& dir, std::string_view what, std::string& error) {
    // Starts past index 0 so that an absolute path never tries an empty name for the root: "/a/b"
    // makes "/a", then "/a/b", the last pass taking the whole path through npos.
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string folder = dir.substr(0, end);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = withReason("cannot create " + std::string(what) + " " + folder);
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    struct stat status {};
    // EEXIST also covers a file of that name, so the end is checked to be a folder.
    if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = std::string(what) + " " + dir + " is not a folder";
        return false;
    }
    return true;
}

bool openLockFile(const std::string& path, Descriptor& file, std::string& error) {
    // O_NONBLOCK: what was put in the lock file's place (a FIFO) must not hold the run in open();
    // anything but a regular file is refused.
    file.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file.isOpen()) {
        error = withReason("cannot open the lock file " + path);
        return false;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "the lock file " + path + " is not a regular file";
        file.reset();
        return false;
    }
    return true;
}

LockTry tryLock(const Descriptor& file, const std::string& path, std::string& error) {
    while (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return LockTry::Busy;
        error = withReason("cannot lock " + path);
        return LockTry::Failed;
    }
    return LockTry::Held;
}
