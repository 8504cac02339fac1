// --timeout and --max-time: a server that stops answering, or answers a byte at a time, ends the
// run as a lost connection does, with a word on the time limit; so does a name that never
// resolves. Only --timeout=0 waits for ever.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "private_network.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

using Lines = std::vector<std::string>;

namespace {

// A server that stops in the middle of the reply to TOP 1 and then sends nothing, for as long as
// the connection lasts.
FakePop3Server::Responder stallingMidReply() {
    return [](const std::string& line) -> std::optional<std::string> {
        if (line == "CAPA")
            return "-ERR unknown command\r\n";
        if (line == "STAT")
            return "+OK 2 200\r\n";
        if (line == "TOP 1 0")
            return "+OK\r\nSubject: a\r\n";
        return "+OK\r\n";
    };
}

// A loopback port on which a connect hangs: its listener's queue is full and never served, so new
// connection requests go unanswered.
struct UnansweredPort {
    uint16_t port = 0;
    int listener = bindLoopback(port, 0);
    std::vector<int> fillers;

    UnansweredPort() {
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(fd);
        }
    }
    ~UnansweredPort() {
        for (int fd : fillers)
            close(fd);
        close(listener);
    }
};

// A server that greets with "+OK " and then sends one more byte every 1.5 seconds, never the line
// end: each byte comes well within a 2-second limit, the whole line never does.
class DribblingServer {
  public:
    DribblingServer() : listener_(bindLoopback(port_, 1)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~DribblingServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    DribblingServer(const DribblingServer&) = delete;
    DribblingServer& operator=(const DribblingServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    // Waits up to `milliseconds` for `fd` to be ready; false when the server is told to stop.
    bool wait(int fd, short events, int milliseconds) {
        for (int waited = 0; waited < milliseconds && !stop_; waited += 50) {
            pollfd entry{fd, events, 0};
            if (poll(&entry, 1, 50) > 0)
                return true;
        }
        return !stop_;
    }

    void serve() {
        if (!wait(listener_, POLLIN, 30000))
            return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        send(client, "+OK ", 4, MSG_NOSIGNAL);
        // A byte every 1.5 s until the client hangs up (the socket then reads its end) or the
        // test ends.
        while (!stop_) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 1500) != 0 || send(client, "x", 1, MSG_NOSIGNAL) != 1)
                break;
        }
        close(client);
    }

    uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A mailbox of `count` messages whose server thinks `delayMs` before every answer to DELE.
FakePop3Server::Responder slowMailbox(int count, int delayMs) {
    return [count, delayMs](const std::string& line) -> std::optional<std::string> {
        if (line == "STAT")
            return "+OK " + std::to_string(count) + " 0\r\n";
        if (line.rfind("DELE ", 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        return "+OK\r\n";
    };
}

} // namespace

TEST(Timeout, BoundsAWholeReplyLineHoweverItsBytesDribbleIn) {
    DribblingServer server;
    RunOptions options;
    options.timeoutSeconds = 20; // the limit restarted at every byte would run far past this
    const auto start = std::chrono::steady_clock::now();
    const RunResult run =
        runMailbroom({"-s", "--timeout=2", server.address(), "alice", "pw"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, endsWithin(2));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "Gave up on " + server.address() + ": no answer within 2 seconds\n");
}

TEST(Timeout, MaxTimeEndsASlowWalkWithoutQuit) {
    // Every DELE is answered, slowly: no single reply is late (the reply limit is 300 s), and the
    // whole walk would take nearly seven minutes, far past the runner's limit. The server's pace
    // is a floor under each reply that a busier machine only raises: whatever its speed, no more
    // than five DELEs fit in the run's 2 s.
    FakePop3Server server("+OK\r\n", slowMailbox(1000, 400));
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult run = runMailbroom(
        {"-d", "--no-pipelining", "--max-time=2", server.address(), "alice", "pw"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err,
              "Gave up on " + server.address() + ": the whole run is limited to 2 seconds\n");
    const Lines received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_NE(received.back(), "QUIT"); // nothing is deleted
    EXPECT_LT(received.size(), 20u);
}

// --max-time bounds the filters too: a filter that never ends, or never reads a head too large
// for its pipe, is killed at the run's end, and the run ends there without QUIT. Each filter would
// select its message if it ended by itself (sleep exits 0), so a DELE or QUIT would be a fault.
TEST(Timeout, MaxTimeEndsAFilterThatHangs) {
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        size_t headBytes; // a header line this long in every message
    };
    const Case cases[] = {
        {"one command at a time", {"--no-pipelining"}, 0},
        {"pipelined", {}, 0},
        {"pipelined, three filters at once", {"--jobs=3"}, 0},
        // 256 KiB of head fill the pipe (64 KiB) of a filter that does not read: the write waits.
        {"a head the filter never reads", {"--no-pipelining"}, 256 * 1024},
    };
    for (const Case& c : cases) {
        auto mailbox = std::make_shared<FakeMailbox>();
        mailbox->pipelining = true;
        for (int i = 0; i < 60; ++i)
            mailbox->messages.push_back("X-Fill: " + std::string(c.headBytes, 'x') + "\r\n" +
                                        sampleMessage("m" + std::to_string(i)));
        FakePop3Server server("+OK\r\n", mailboxResponder(mailbox));
        std::vector<std::string> args = c.flags;
        args.push_back("-d");
        args.push_back("-esleep 30");
        args.push_back("--max-time=2");
        args.push_back(server.address());
        args.push_back("alice");
        args.push_back("pw");
        RunOptions options;
        options.timeoutSeconds = 20;
        const RunResult run = runMailbroom(args, options);
        EXPECT_FALSE(run.timedOut) << c.what;
        EXPECT_EQ(run.exitStatus, 2) << c.what;
        EXPECT_NE(run.err.find("Gave up on " + server.address() +
                               ": the whole run is limited to 2 seconds\n"),
                  std::string::npos)
            << c.what << ": " << run.err;
        for (const std::string& line : server.received())
            EXPECT_TRUE(line.rfind("DELE", 0) != 0 && line != "QUIT") << c.what << ": " << line;
        EXPECT_TRUE(mailbox->removed.empty()) << c.what;
    }
}

TEST(Timeout, MaxTimeAfterQuitWasSentLeavesTheDeletionsInDoubt) {
    // The walk is quick; the answer to QUIT never comes. --max-time leaves the walk to QUIT a
    // wide margin on a busy machine, since the limit is what ends the run.
    FakePop3Server server("+OK\r\n", [](const std::string& line) -> std::optional<std::string> {
        if (line == "CAPA")
            return "-ERR unknown command\r\n";
        if (line == "STAT")
            return "+OK 2 0\r\n";
        if (line == "QUIT")
            return ""; // says nothing, and keeps the connection open
        return "+OK\r\n";
    });
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult run =
        runMailbroom({"-d", "--max-time=5", server.address(), "alice", "pw"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.err, "No answer to QUIT from " + server.address() +
                           ": the deletions may or may not have been made\n");
    EXPECT_EQ(server.received(),
              (Lines{"CAPA", "USER alice", "PASS pw", "STAT", "DELE 1", "DELE 2", "QUIT"}));
}

namespace {

// Runs `body` where the name server (127.0.0.1, port 53) takes every query and never answers:
// a network namespace of its own, and a mount namespace in which /etc/resolv.conf names that
// server and lets the resolver wait 30 s per try. Nullopt when no such place can be made here.
std::optional<bool> withSilentNameServer(const std::function<bool()>& body) {
    ScratchDir scratch("resolver");
    const std::string conf =
        scratch.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", 0644);
    return inPrivateNetwork([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            std::cerr << "cannot put a resolv.conf of our own in place\n";
            return false;
        }
        constexpr uint16_t kDnsPort = 53;
        const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kDnsPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        const bool passed = body();
        close(silent);
        return passed;
    });
}

} // namespace

TEST(Timeout, BoundsANameLookupThatNeverEnds) {
    struct Case {
        Lines limits;
        std::string reason;
    };
    const Case cases[] = {
        {{"--timeout=2"}, "no answer within 2 seconds"},
        {{"--timeout=0", "--max-time=2"}, "the whole run is limited to 2 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits.back());
        const auto passed = withSilentNameServer([&] {
            Lines args = c.limits;
            args.insert(args.end(), {"-s", "pop.never.example", "alice", "pw"});
            RunOptions options;
            options.timeoutSeconds = 20; // the resolver alone would wait 30 s
            const RunResult run = runMailbroom(args, options);
            const std::string expected = "Gave up looking up pop.never.example: " + c.reason +
                                         "\nUnable to open connection to pop.never.example\n";
            if (run.timedOut || run.exitStatus != 2 || run.err != expected) {
                std::cerr << "exit " << run.exitStatus << (run.timedOut ? " (killed)" : "")
                          << ", error output:\n"
                          << run.err;
                return false;
            }
            return true;
        });
        if (!passed)
            GTEST_SKIP() << "no private network namespace here (it takes root)";
        EXPECT_TRUE(*passed);
    }
}

TEST(Timeout, EndsARunWhoseServerStalledMidReply) {
    FakePop3Server server("+OK\r\n", stallingMidReply());
    RunOptions options;
    options.timeoutSeconds = 20; // far beyond the limit: only a hang reaches it
    const RunResult run = runMailbroom(
        {"-d", "--timeout=2", "-ecat >/dev/null", server.address(), "alice", "secret"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "Gave up on " + server.address() + ": no answer within 2 seconds\n");
    EXPECT_EQ(server.received(), (Lines{"CAPA", "USER alice", "PASS secret", "STAT", "TOP 1 0"}));
}

TEST(Timeout, ZeroWaitsForEver) {
    // Without the option the limit is 300 s per reply; --timeout=0 lifts it, as a run that
    // trusts its server may ask. The runner stops it after 4 s.
    FakePop3Server server("+OK\r\n", stallingMidReply());
    RunOptions options;
    options.timeoutSeconds = 4;
    const RunResult run = runMailbroom(
        {"-d", "--timeout=0", "-ecat >/dev/null", server.address(), "alice", "secret"}, options);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.err, "");
}

TEST(Timeout, AwaitsTheGreetingHalfAMinuteWhateverTheReplyLimit) {
    // A TLS port reached in the clear says nothing until it gives up (Dovecot: three minutes). A
    // listener that never accepts does the same: the kernel completes the connection, and no
    // greeting ever comes. The greeting's own limit rules over the reply limit's 300 s default
    // and over --timeout=0.
    uint16_t port = 0;
    const int listener = bindLoopback(port, 4);
    ASSERT_GE(listener, 0);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    // Both runs at once: each waits its half minute.
    const std::vector<Lines> flagSets = {Lines{}, Lines{"--timeout=0"}};
    std::vector<std::future<RunResult>> runs;
    for (const Lines& flags : flagSets) {
        Lines args = flags;
        args.insert(args.end(), {"-v", "-s", server, "alice", "secret"});
        runs.push_back(std::async(std::launch::async, [args] {
            RunOptions options;
            options.timeoutSeconds = 90; // a hang, not the greeting's limit, would reach this
            return runMailbroom(args, options);
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(flagSets[i]));
        const RunResult run = runs[i].get();
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.err, "Gave up on " + server +
                               ": no answer within 30 seconds\nHint: no greeting came; if the "
                               "server speaks TLS from the start, use pop3s://" +
                               server + "\n");
    }
    close(listener);
}

TEST(Timeout, BoundsAConnectThatHangs) {
    UnansweredPort target;
    const std::string server = "127.0.0.1:" + std::to_string(target.port);
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult run = runMailbroom({"-s", "--timeout=1", server, "alice", "secret"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "Gave up connecting to 127.0.0.1: no answer within 1 seconds\n"
                       "Unable to open connection to " +
                           server + "\n");
}

TEST(Timeout, BoundsATlsHandshakeThatHangs) {
    // A plain server that reads the client's hello and never answers it.
    FakePop3Server server("", [](const std::string&) { return std::optional<std::string>(""); });
    const std::string target = "pop3s://127.0.0.1:" + std::to_string(server.port());
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult run = runMailbroom({"-s", "--timeout=1", target, "alice", "secret"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "Gave up on the TLS handshake with 127.0.0.1: no answer in time\n"
                       "Unable to open connection to " +
                           target + "\n");
}

TEST(Timeout, AfterQuitTheOutcomeIsUnknownNotNothingDeleted) {
    // The server commits at QUIT and its answer is later than --timeout (here: it never comes
    // while the client waits): the deletions may well have been made. Every other answer comes
    // at once, well within the limit however busy the machine.
    FakePop3Server server("+OK\r\n", [](const std::string& line) -> std::optional<std::string> {
        if (line == "CAPA")
            return "-ERR unknown command\r\n";
        if (line == "STAT")
            return "+OK 1 100\r\n";
        if (line == "QUIT")
            return ""; // says nothing, and keeps the connection open
        return "+OK\r\n";
    });
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult run =
        runMailbroom({"-d", "--timeout=2", server.address(), "alice", "secret"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.err, "No answer to QUIT from " + server.address() +
                           ": the deletions may or may not have been made\n");
    EXPECT_EQ(server.received(),
              (Lines{"CAPA", "USER alice", "PASS secret", "STAT", "DELE 1", "QUIT"}));
}
