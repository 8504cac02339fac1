// The mailbox lock: where it lives, what its file is called, and that it keeps a second holder out
// (another open file description, as another process has) until the first lets go.
#include "scratch_dir.h"
#include "state/mailbox_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirCase {
    const char* name;
    const char* xdgRuntimeDir;
    std::optional<std::string> stateDir;
    const char* xdgStateHome;
    const char* home;
    std::optional<std::string> dir;
};

void PrintTo(const DirCase& c, std::ostream* os) {
    *os << c.name;
}

class LockDir : public testing::TestWithParam<DirCase> {};

// An open descriptor of `path` locked by flock, as another run would hold it; -1 when it cannot
// be locked.
int lockedBySomeoneElse(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST_P(LockDir, FollowsTheRuntimeFolderThenTheStateFolder) {
    const DirCase& c = GetParam();
    EXPECT_EQ(lockDirFrom(c.xdgRuntimeDir, c.stateDir, c.xdgStateHome, c.home), c.dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockDir,
    testing::Values(
        // The runtime folder wins over everything else.
        DirCase{"runtime", "/run/user/1000", "/srv/state", "/x", "/home/a",
                "/run/user/1000/mailbroom"},
        // A relative XDG_RUNTIME_DIR is ignored, as the XDG rules say: --state-dir is next.
        DirCase{"relative runtime", "run/user", "/srv/state", "/x", "/home/a", "/srv/state"},
        // An empty one is no folder either.
        DirCase{"empty runtime", "", std::nullopt, "/x", "/home/a", "/x/mailbroom"},
        // Without a runtime folder or --state-dir: XDG_STATE_HOME, then HOME.
        DirCase{"state home", nullptr, std::nullopt, "/x", "/home/a", "/x/mailbroom"},
        DirCase{"home", nullptr, std::nullopt, nullptr, "/home/a",
                "/home/a/.local/state/mailbroom"},
        // An empty --state-dir names no folder: the default state folder is taken.
        DirCase{"empty state dir", nullptr, std::string(), nullptr, "/home/a",
                "/home/a/.local/state/mailbroom"},
        // Nothing at all, as under a web server's CGI: no folder, and the run goes on unlocked.
        DirCase{"nothing", nullptr, std::nullopt, nullptr, nullptr, std::nullopt},
        // A relative HOME is no folder either.
        DirCase{"relative home", nullptr, std::nullopt, nullptr, "home/a", std::nullopt}));

TEST(MailboxLockFileName, EscapesTheMailboxAndNeverMeetsTheStateFiles) {
    const struct {
        const char* mailbox;
        const char* file;
    } cases[] = {
        // The plain case: ':' escaped, as in the state file's name.
        {"alice@pop.example.org:995", "alice@pop.example.org%3A995.running"},
        // A user name that tries to leave the folder stays in it.
        {"../../etc/passwd@h:110", "%2E.%2F..%2Fetc%2Fpasswd@h%3A110.running"},
        // A leading dot would hide the file: it is escaped.
        {".hidden@h:110", "%2Ehidden@h%3A110.running"},
        // An IPv6 host's colons.
        {"u@::1:110", "u@%3A%3A1%3A110.running"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mailboxLockFileName(c.mailbox), c.file) << c.mailbox;
    // A name too long to escape is hashed, with the same suffix.
    const std::string longName = mailboxLockFileName(std::string(300, 'x') + "@h:110");
    EXPECT_EQ(longName.substr(0, 7), "sha256=");
    EXPECT_EQ(longName.substr(longName.size() - 8), ".running");
    EXPECT_EQ(longName.size(), 7 + 64 + 8);
}

// A second holder is kept out while the first holds the lock, waits (within its deadline) only
// when asked to, and gets it once the first has let go.
TEST(MailboxLock, KeepsASecondRunOutUntilTheFirstLetsGo) {
    ScratchDir scratch("mailbox-lock");
    const std::string dir = scratch.path() + "/a/b"; // missing folders are made
    std::string error;
    {
        MailboxLock first;
        ASSERT_EQ(MailboxLock::take(dir, "u@h:110", false, Deadline(), first, error),
                  MailboxLock::Taken::Held)
            << error;
        EXPECT_EQ(first.path(), dir + "/u@h%3A110.running");
        struct stat folder {};
        ASSERT_EQ(stat(dir.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        struct stat file {};
        ASSERT_EQ(stat(first.path().c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);

        MailboxLock second;
        // Once, without waiting.
        EXPECT_EQ(MailboxLock::take(dir, "u@h:110", false, Deadline(), second, error),
                  MailboxLock::Taken::Busy);
        EXPECT_EQ(second.path(), first.path());
        EXPECT_FALSE(second.held());
        // Waiting, until a deadline: busy all along, so busy when it has passed.
        EXPECT_EQ(MailboxLock::take(dir, "u@h:110", true, Deadline::after(1), second, error),
                  MailboxLock::Taken::Busy);
        // Another mailbox is another lock.
        MailboxLock other;
        EXPECT_EQ(MailboxLock::take(dir, "u@h:995", false, Deadline(), other, error),
                  MailboxLock::Taken::Held);
    }
    // The first has gone: the lock is free, to this process and to another.
    const int fd = lockedBySomeoneElse(dir + "/u@h%3A110.running");
    EXPECT_GE(fd, 0);
    MailboxLock again;
    EXPECT_EQ(MailboxLock::take(dir, "u@h:110", false, Deadline(), again, error),
              MailboxLock::Taken::Busy);
    close(fd);
    EXPECT_EQ(MailboxLock::take(dir, "u@h:110", false, Deadline(), again, error),
              MailboxLock::Taken::Held);
}

// A folder that cannot be made, and a link where the lock file goes: no lock, and the reason.
TEST(MailboxLock, SaysWhyNoLockCouldBeHad) {
    ScratchDir scratch("mailbox-lock");
    std::string error;
    MailboxLock lock;
    const std::string file = scratch.write("plain", "");
    EXPECT_EQ(MailboxLock::take(file + "/sub", "u@h:110", false, Deadline(), lock, error),
              MailboxLock::Taken::NoFolder);
    EXPECT_NE(error.find("cannot create the lock folder " + file + "/sub"), std::string::npos)
        << error;
    ASSERT_EQ(symlink("/nonexistent-target", (scratch.path() + "/u@h%3A110.running").c_str()), 0);
    EXPECT_EQ(MailboxLock::take(scratch.path(), "u@h:110", false, Deadline(), lock, error),
              MailboxLock::Taken::NoFolder);
    EXPECT_NE(error.find("cannot open the lock file"), std::string::npos) << error;
    EXPECT_FALSE(lock.held());
    // A FIFO where the lock file goes is refused at once, never waited on.
    ASSERT_EQ(mkfifo((scratch.path() + "/u@h%3A995.running").c_str(), 0600), 0);
    EXPECT_EQ(MailboxLock::take(scratch.path(), "u@h:995", false, Deadline(), lock, error),
              MailboxLock::Taken::NoFolder);
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(lock.held());
}
