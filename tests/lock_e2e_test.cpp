// One run at a time on a mailbox: a second run ends at once with exit status 6 while the first
// holds the mailbox's lock, --wait-lock waits for it (within --max-time), and the lock is let go
// however a run ends, a program it started and left running included.
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

// Where the program puts the lock of alice's mailbox on `server` with XDG_RUNTIME_DIR=`runtime`,
// worked out here as the manual page states it: the mailbox "user@host:port" with ':' escaped.
std::string lockPathOf(const std::string& runtime, const FakePop3Server& server) {
    return runtime + "/mailbroom/alice@127.0.0.1%3A" + std::to_string(server.port()) + ".running";
}

// Whether the lock at `path` is free now: taken and let go again, as another run would.
bool lockIsFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The lock taken by the test, as another run would hold it, until the value goes.
class HeldLock {
  public:
    explicit HeldLock(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        locked_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool locked() const { return locked_; }
    void release() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool locked_ = false;
};

// Whether the process `pid` has `path` open: the run has reached its lock.
bool hasOpen(pid_t pid, const std::string& path) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return true;
    return false;
}

// A point in a responder that the test waits for, and that holds the server there until the
// test opens it: the run is then in the middle of its session, for as long as the test likes.
class Gate {
  public:
    void reachAndWait() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void waitUntilReached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

class LockTest : public testing::Test {
  protected:
    RunOptions withRuntime() const { return RunOptions{{{"XDG_RUNTIME_DIR", runtime}}, ""}; }

    ScratchDir scratch{"lock-e2e"};
    const std::string& runtime = scratch.path();
};

} // namespace

// The first run sits in its session (its server holds the answer to USER); a second run on the
// same mailbox ends at once with status 6 and one line, connecting to nothing; the first, ended
// by a signal, leaves the lock free.
TEST_F(LockTest, ASecondRunOnTheMailboxEndsWithTryLater) {
    auto gate = std::make_shared<Gate>();
    auto mailbox = std::make_shared<FakeMailbox>();
    mailbox->messages = {sampleMessage("one")};
    const auto serve = mailboxResponder(mailbox);
    std::atomic<int> connections = 0;
    FakePop3Server server("+OK ready\r\n", [&, gate](const std::string& line) {
        if (line.starts_with("USER")) {
            ++connections;
            gate->reachAndWait();
        }
        return serve(line);
    });
    const std::string lock = lockPathOf(runtime, server);
    std::atomic<pid_t> firstPid = 0;
    auto first = std::async(std::launch::async, [&] {
        return runMailbroom({"-d", server.address(), "alice", "secret"}, withRuntime(),
                            [&](pid_t pid) { firstPid = pid; });
    });
    gate->waitUntilReached();

    const RunResult second =
        runMailbroom({"-d", server.address(), "alice", "secret"}, withRuntime());
    EXPECT_EQ(second.exitStatus, 6);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, mailbroomPath() + ": another run holds the mailbox alice@127.0.0.1:" +
                              std::to_string(server.port()) + " (lock " + lock +
                              "): try again later\n");
    EXPECT_FALSE(lockIsFree(lock));

    kill(firstPid, SIGTERM);
    gate->open();
    const RunResult ended = first.get();
    EXPECT_EQ(ended.signal, SIGTERM) << ended.err;
    EXPECT_TRUE(lockIsFree(lock));
    EXPECT_EQ(connections, 1);
    EXPECT_TRUE(mailbox->removed.empty());
}

// With --wait-lock the run waits while another holds the lock, without connecting, and goes on
// as soon as it is let go.
TEST_F(LockTest, WaitLockWaitsThenRuns) {
    auto mailbox = std::make_shared<FakeMailbox>();
    mailbox->messages = {sampleMessage("one"), sampleMessage("two")};
    const auto serve = mailboxResponder(mailbox);
    std::atomic<bool> connected = false;
    FakePop3Server server("+OK ready\r\n", [&](const std::string& line) {
        connected = true;
        return serve(line);
    });
    const std::string path = lockPathOf(runtime, server);
    HeldLock held(path);
    ASSERT_TRUE(held.locked());
    std::promise<pid_t> started;
    auto run = std::async(std::launch::async, [&] {
        return runMailbroom({"--wait-lock", "-d", server.address(), "alice", "secret"},
                            withRuntime(), [&](pid_t pid) { started.set_value(pid); });
    });
    const pid_t pid = started.get_future().get();
    while (!hasOpen(pid, path) &&
           run.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    }
    EXPECT_FALSE(connected) << "connected while another run held the mailbox";
    held.release();
    const RunResult result = run.get();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Deleting 2 messages in mailbox\n");
    EXPECT_EQ(mailbox->removed, (std::set<int>{1, 2}));
    EXPECT_TRUE(lockIsFree(path));
}

// --wait-lock waits no longer than --max-time: then status 6 and the line, no connection.
TEST_F(LockTest, WaitLockEndsAtMaxTime) {
    std::atomic<bool> connected = false;
    FakePop3Server server("+OK ready\r\n", [&](const std::string&) {
        connected = true;
        return std::nullopt;
    });
    HeldLock held(lockPathOf(runtime, server));
    ASSERT_TRUE(held.locked());
    const RunResult result = runMailbroom(
        {"--wait-lock", "--max-time=1", "-s", server.address(), "alice", "secret"}, withRuntime());
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.err.find("another run holds the mailbox alice@127.0.0.1:"), std::string::npos)
        << result.err;
    EXPECT_FALSE(connected);
}

// However a run ends, the lock is free afterwards; the run did take it (its file is there).
// A password command that leaves a program running in a session of its own does not pass the
// lock on to it.
TEST_F(LockTest, EveryWayARunEndsLetsTheLockGo) {
    const std::string pidFile = runtime + "/left.pid";
    const struct {
        const char* name;
        Lines flags;
        FakePop3Server::Responder responder; // nullptr: the server closes at once
        int status;
    } cases[] = {
        // The session reaches QUIT.
        {"done", {"-s"}, mailboxResponder({sampleMessage("a")}), 0},
        // The connection is closed before the greeting.
        {"no greeting", {"-s"}, nullptr, 2},
        // The login is refused.
        {"login refused", {"-s"}, mailboxResponder({}, {{"PASS secret", "-ERR no\r\n"}}), 3},
        // The password file is not there: nothing connects, the run ends with status 1.
        {"no password", {"-s", "--password-file=" + runtime + "/missing"}, nullptr, 1},
        // The filter command cannot be run.
        {"filter not run",
         {"-d", "-e/nonexistent/filter"},
         mailboxResponder({sampleMessage("a")}),
         5},
        // A password command leaves `sleep` running in a session of its own, out of the run's
        // reach: it must not hold the lock on when the run has ended.
        {"left running",
         {"-s", "--password-command=setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >" +
                    pidFile + "; echo secret"},
         mailboxResponder({sampleMessage("a")}),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server =
            c.responder ? FakePop3Server("+OK ready\r\n", c.responder) : FakePop3Server(Lines{});
        Lines args = c.flags;
        args.insert(args.end(), {server.address(), "alice"});
        if (!std::any_of(args.begin(), args.end(),
                         [](const std::string& a) { return a.starts_with("--password"); }))
            args.push_back("secret");
        const RunResult result = runMailbroom(args, withRuntime());
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        const std::string path = lockPathOf(runtime, server);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(lockIsFree(path));
    }
    pid_t left = 0;
    std::ifstream(pidFile) >> left;
    ASSERT_GT(left, 0) << "the password command did not leave its program running";
    kill(left, SIGKILL);
}

// With no folder for the lock (no XDG_RUNTIME_DIR, no --state-dir, no XDG_STATE_HOME, no HOME),
// the run goes on without one, as it did before there were locks, and says so only at -v -v (-v
// prints what it always has).
TEST_F(LockTest, NoFolderRunsWithoutTheLock) {
    for (const int verbose : {0, 1, 2}) {
        FakePop3Server server("+OK ready\r\n", mailboxResponder({sampleMessage("a")}));
        Lines args = {"-s", server.address(), "alice", "secret"};
        args.insert(args.begin(), verbose, "-v");
        const RunResult result = runMailbroom(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        const std::string note = mailbroomPath() +
                                 ": no folder for the mailbox lock (neither XDG_RUNTIME_DIR nor "
                                 "the state folder is known): running without it\n";
        if (verbose == 2)
            EXPECT_EQ(result.err.find(note), 0u) << result.err;
        else
            EXPECT_EQ(result.err.find("mailbox lock"), std::string::npos) << result.err;
    }
}
