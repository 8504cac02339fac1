// --timeout: a server that stops answering ends the run as a lost connection does, with a word on
// the time limit; without the option the program waits, as it always has.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using Lines = std::vector<std::string>;

namespace {

// A server that stops in the middle of the reply to TOP 1 and then sends nothing, for as long as
// the connection lasts.
FakePop3Server::Responder stallingMidReply() {
    return [](const std::string& line) -> std::optional<std::string> {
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

} // namespace

TEST(Timeout, EndsARunWhoseServerStalledMidReply) {
    FakePop3Server server("+OK\r\n", stallingMidReply());
    RunOptions options;
    options.timeoutSeconds = 20; // far beyond the limit: only a hang reaches it
    const RunResult run = runMailbroom(
        {"-d", "--timeout=2", "-ecat >/dev/null", server.address(), "alice", "secret"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "Gave up on " + server.address() + ": no answer within 2 seconds\n");
    EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret", "STAT", "TOP 1 0"}));
}

TEST(Timeout, WithoutTheOptionTheProgramWaits) {
    FakePop3Server server("+OK\r\n", stallingMidReply());
    RunOptions options;
    options.timeoutSeconds = 4; // then the runner stops it
    const RunResult run =
        runMailbroom({"-d", "-ecat >/dev/null", server.address(), "alice", "secret"}, options);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.err, "");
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
    // The server commits at QUIT and answers too late: the deletions may well have been made.
    FakePop3Server server("+OK\r\n", [](const std::string& line) -> std::optional<std::string> {
        if (line == "STAT")
            return "+OK 1 100\r\n";
        if (line == "QUIT")
            std::this_thread::sleep_for(std::chrono::seconds(3));
        return "+OK\r\n";
    });
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult run =
        runMailbroom({"-d", "--timeout=1", server.address(), "alice", "secret"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.err, "No answer to QUIT from " + server.address() +
                           ": the deletions may or may not have been made\n");
    EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret", "STAT", "DELE 1", "QUIT"}));
}
