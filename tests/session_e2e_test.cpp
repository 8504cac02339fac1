// The built program against the scripted fake server: the conversation, its output and the exit
// status, for the ordinary runs and for every way a server can refuse or fail.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "private_network.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using Lines = std::vector<std::string>;

namespace {

const std::string kUsage = "usage: MB [<flags>] server username password\n"
                           "where <flags> can be one or more of the following:\n"
                           "-v\tBe more verbose\n"
                           "-s\tGet status, rather than delete messages\n"
                           "-tN\tCheck N lines of body, in addition to header\n"
                           "-ePROG\tRun PROGram to delete which messages to delete\n";

std::string usageText() {
    std::string text = kUsage;
    text.replace(text.find("MB"), 2, mailbroomPath());
    return text;
}

} // namespace

TEST(Session, ReportsTheCountVerbosely) {
    FakePop3Server server({"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 3 300\r\n", "+OK bye\r\n"});
    const RunResult run = runMailbroom({"-v", "-s", server.address(), "alice", "secret"});
    EXPECT_EQ(run.out, "127.0.0.1 = 127.0.0.1\n"
                       "Banner: +OK ready\r\n"
                       "Status: +OK 3 300\r\n"
                       "Found 3 messages in mailbox\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret", "STAT", "QUIT"}));
}

// A deleting run asks CAPA before the login; a server without it gets each command of the login
// after the reply to the one before, as always.
TEST(Session, DeletesEveryMessageInOrder) {
    FakePop3Server server({"+OK\r\n", "-ERR unknown command\r\n", "+OK\r\n", "+OK\r\n",
                           "+OK 3 300\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK bye\r\n"});
    const RunResult run = runMailbroom({"-d", server.address(), "alice", "secret"});
    EXPECT_EQ(run.out, "Deleting 3 messages in mailbox\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(server.received(), (Lines{"CAPA", "USER alice", "PASS secret", "STAT", "DELE 1",
                                        "DELE 2", "DELE 3", "QUIT"}));
    EXPECT_EQ(server.mostCommandsInFlight(), 1);
}

// How the session meets each refusal and failure of the server: what it prints, what it sends and
// how it exits. `script` is the greeting and then one reply per line received; when it runs out the
// server hangs up. The server knows no CAPA, which a walk asks before the login: `received` is what
// follows it. "LOST" in the expected error text stands for the lost-connection line, "NOQUIT"
// for the line that says QUIT went unanswered.
struct FailureCase {
    const char* name;
    Lines args; // before server, user and password
    Lines script;
    std::string out;
    std::string err;
    int exitStatus;
    Lines received;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SessionFailure, EndsAsDocumented) {
    const FailureCase& c = GetParam();
    FakePop3Server server(c.script, FakePop3Server::Capa::Refused);
    Lines args = c.args;
    args.insert(args.end(), {server.address(), "alice", "secret"});
    const RunResult run = runMailbroom(args);
    std::string err = c.err;
    if (const auto at = err.find("LOST"); at != std::string::npos)
        err.replace(at, 4, "Lost the connection to " + server.address() + "\n");
    if (const auto at = err.find("NOQUIT"); at != std::string::npos)
        err.replace(at, 6,
                    "No answer to QUIT from " + server.address() +
                        ": the deletions may or may not have been made\n");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(server.receivedAfterCapa(), c.received);
}

const FailureCase kFailureCases[] = {
    {"NegativeGreetingStillLogsIn",
     {"-s"},
     {"-ERR busy\r\n", "+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"},
     "Found 0 messages in mailbox\n",
     "",
     0,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"UserRefused",
     {"-s"},
     {"+OK\r\n", "-ERR who?\r\n"},
     "login failed: -ERR who?\r\n",
     "",
     3,
     {"USER alice"}},
    {"PassRefusedSendsNoQuit",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR wrong\r\n", "+OK\r\n"},
     "login failed: -ERR wrong\r\n",
     "",
     3,
     {"USER alice", "PASS secret"}},
    // A locked mailbox is a failure a cron job must hear of, with or without -v. (A refusal
    // that carries [IN-USE] says to try again later: response_code_e2e_test.)
    {"StatRefusedIsSaidAndFails",
     {"-d"},
     {"+OK hi\r\n", "+OK\r\n", "+OK\r\n", "-ERR mailbox locked\r\n", "+OK\r\n"},
     "STAT failed: -ERR mailbox locked\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"StatRefusedVerboselyShowsTheStatusLineOnly",
     {"-v", "-d"},
     {"+OK hi\r\n", "+OK\r\n", "+OK\r\n", "-ERR locked\r\n", "+OK\r\n"},
     "127.0.0.1 = 127.0.0.1\nBanner: +OK hi\r\nStatus: -ERR locked\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"StatRefusedAndQuitRefused",
     {"-s"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "-ERR locked\r\n", "-ERR no\r\n"},
     "STAT failed: -ERR locked\r\nQUIT failed: -ERR no\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"StatWithoutCountCountsMinusOne",
     {"-s"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n"},
     "Found -1 messages in mailbox\n",
     "",
     0,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"StatWithoutCountDeletesNothing",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+ok 2\r\n", "+OK\r\n"},
     "Deleting -1 messages in mailbox\n",
     "",
     0,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"EmptyMailboxDeletesNothing",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"},
     "Deleting 0 messages in mailbox\n",
     "",
     0,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"RefusedDeleteEndsTheWalkButQuits",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 5 500\r\n", "+OK\r\n", "+OK\r\n", "-ERR gone\r\n",
      "+OK\r\n"},
     "Deleting 5 messages in mailbox\nError deleting msg #3: -ERR gone\r\n",
     "",
     0,
     {"USER alice", "PASS secret", "STAT", "DELE 1", "DELE 2", "DELE 3", "QUIT"}},
    {"VerboseDeleteNamesEachMessage",
     {"-v", "-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 2 9\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n"},
     "127.0.0.1 = 127.0.0.1\nBanner: +OK\r\nStatus: +OK 2 9\r\nDeleting 2 messages in mailbox\n"
     "deleting msg #1\ndeleting msg #2\n",
     "",
     0,
     {"USER alice", "PASS secret", "STAT", "DELE 1", "DELE 2", "QUIT"}},
    {"ClosedBeforeGreeting", {"-s"}, {}, "", "LOST", 2, {}},
    {"ClosedAfterPass",
     {"-d"},
     {"+OK\r\n", "+OK\r\n"},
     "",
     "LOST",
     2,
     {"USER alice", "PASS secret"}},
    {"ClosedMidWalkSendsNoQuit",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 4 9\r\n", "+OK\r\n"},
     "Deleting 4 messages in mailbox\n",
     "LOST",
     2,
     {"USER alice", "PASS secret", "STAT", "DELE 1", "DELE 2"}},
    // Once QUIT is out the server may have committed: the outcome is unknown, not "nothing".
    {"NoReplyToQuitIsUnknown",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 1\r\n", "+OK\r\n"},
     "Deleting 1 messages in mailbox\n",
     "NOQUIT",
     4,
     {"USER alice", "PASS secret", "STAT", "DELE 1", "QUIT"}},
    {"QuitRefusedIsAFailure",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 1\r\n", "+OK\r\n",
      "-ERR [SYS/TEMP] cannot expunge\r\n"},
     "Deleting 1 messages in mailbox\nQUIT failed: -ERR [SYS/TEMP] cannot expunge\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "DELE 1", "QUIT"}},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Session, RefusesToSendALineBreakInTheUserName) {
    FakePop3Server server({"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 1\r\n", "+OK\r\n"});
    const RunResult run = runMailbroom({"-d", server.address(), "alice\r\nDELE 1", "secret"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.err, "The user name holds a line break; it was not sent to the server\n");
    EXPECT_EQ(server.received(), Lines{});
}

TEST(Session, RefusesToSendALineBreakInThePasswordWithoutShowingIt) {
    FakePop3Server server({"+OK\r\n", "+OK\r\n", "+OK\r\n"});
    const RunResult run = runMailbroom({"-s", server.address(), "alice", "pw\nQUIT"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.err.find("pw"), std::string::npos);
    EXPECT_EQ(server.received(), Lines{});
}

TEST(Session, SendsLongCredentialsWhole) {
    const std::string user(10000, 'u');
    FakePop3Server server({"+OK\r\n", "+OK\r\n", "-ERR no\r\n"});
    const RunResult run = runMailbroom({"-s", server.address(), user, "secret"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(server.received(), (Lines{"USER " + user, "PASS secret"}));
}

TEST(Session, ReportsAServerThatCannotBeReached) {
    uint16_t port = 0;
    const int fd = bindLoopback(port, -1); // bound, never listening: connections are refused
    const std::string target = "127.0.0.1:" + std::to_string(port);

    // Without -v only the line that always came; with it the reason before that line.
    const RunResult quiet = runMailbroom({"-s", target, "alice", "secret"});
    const RunResult run = runMailbroom({"-v", "-s", target, "alice", "secret"});
    close(fd);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "Unable to open connection to " + target + "\n");
    EXPECT_EQ(run.out, "127.0.0.1 = 127.0.0.1\n");
    EXPECT_EQ(run.err, "Cannot connect to 127.0.0.1 port " + std::to_string(port) +
                           " (127.0.0.1): Connection refused\nUnable to open connection to " +
                           target + "\n");
    EXPECT_EQ(run.exitStatus, 2);
}

TEST(Session, SaysAtVerboseWhyANameDidNotResolve) {
    // .invalid never resolves (RFC 6761); the resolver's words vary with the machine.
    const RunResult run = runMailbroom({"-v", "-s", "no-such-host.invalid", "alice", "secret"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Cannot resolve no-such-host.invalid: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nUnable to open connection to no-such-host.invalid\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.exitStatus, 2);
}

TEST(Session, HintsAtPop3sWhenAPlainConnectionGetsNoGreeting) {
    // A TLS port waits for the client's handshake and says nothing: so does this server. Once
    // the wait is over the hint comes with -v and without it.
    for (const Lines& flags : {Lines{"-v"}, Lines{}}) {
        SCOPED_TRACE(flags.empty() ? "without -v" : "with -v");
        FakePop3Server server("", [](const std::string&) { return std::optional<std::string>(); });
        Lines args = flags;
        args.insert(args.end(), {"--timeout", "1", "-s", server.address(), "alice", "secret"});
        const RunResult run = runMailbroom(args);
        EXPECT_EQ(run.err, "Gave up on " + server.address() +
                               ": no answer within 1 seconds\nHint: no greeting came; if the "
                               "server speaks TLS from the start, use pop3s://" +
                               server.address() + "\n");
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(server.received(), Lines{});
    }
}

TEST(Session, HintsAtPop3sForAPlainConnectionToPort995) {
    const auto hinted = inPrivateNetwork([] {
        FakePop3Server server(
            "", [](const std::string&) { return std::optional<std::string>(); }, 995);
        const RunResult run =
            runMailbroom({"-v", "--timeout=1", "-s", "127.0.0.1:995", "alice", "secret"});
        return run.err.find("Hint: port 995 is POP3 over TLS; if the server speaks TLS from the "
                            "start, use pop3s://127.0.0.1\n") != std::string::npos;
    });
    if (!hinted)
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_TRUE(*hinted);
}

TEST(Session, KeepsStandardOutputAndErrorInOrderInOnePipe) {
    // The banner is printed before the connection is lost; through "2>&1" it must come first.
    FakePop3Server server({"+OK hello\r\n", "+OK\r\n", "+OK\r\n"});
    const RunResult run = runProgram({"/bin/sh", "-c", "exec \"$0\" -v -s \"$1\" alice secret 2>&1",
                                      mailbroomPath(), server.address()});
    EXPECT_EQ(run.out, "127.0.0.1 = 127.0.0.1\nBanner: +OK hello\r\nLost the connection to " +
                           server.address() + "\n");
    EXPECT_EQ(run.exitStatus, 2);
}

TEST(Session, ScrubsThePasswordFromTheArgumentList) {
    std::string seen;
    FakePop3Server server(
        "+OK\r\n", [&seen](const std::string& line) -> std::optional<std::string> {
            if (line.rfind("USER", 0) == 0) {
                // The client is connected and has read its arguments: look at every process's
                // argument list for the password.
                DIR* proc = opendir("/proc");
                while (dirent* entry = readdir(proc)) {
                    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline");
                    std::string args((std::istreambuf_iterator<char>(file)), {});
                    if (args.find("alice") != std::string::npos)
                        seen += args + "\n";
                }
                closedir(proc);
            }
            if (line == "QUIT")
                return std::nullopt;
            return line == "STAT" ? "+OK 0 0\r\n" : "+OK\r\n";
        });
    runMailbroom({"-s", server.address(), "alice", "topsecret1234"});
    server.received();
    EXPECT_NE(seen.find("alice"), std::string::npos);
    EXPECT_EQ(seen.find("topsecret1234"), std::string::npos);
}

TEST(CommandLine, RejectsBadUsageWithoutConnecting) {
    struct Case {
        Lines args;
        std::string err;
    };
    const std::string program = mailbroomPath();
    const Case cases[] = {
        {{}, usageText()},                           // nothing at all
        {{"-s", "host", "user"}, usageText()},       // three arguments, counting a flag
        {{"-s", "-v", "host", "user"}, usageText()}, // flags leave only two positionals
        {{"host", "user", "pw"}, program + ": Must specify one of -d or -s\n"}, // no mode
        {{"-egrep x", "host", "user", "pw"}, program + ": Must specify one of -d or -s\n"},
        {{"-s", "--bogus", "host", "user", "pw"},
         program + ": unknown option --bogus (see --help)\n"},
        {{"-s", "host:0", "user", "pw"},
         program + ": invalid port in \"host:0\": the port must be a number from 1 to 65535\n"},
    };
    for (const auto& c : cases) {
        const RunResult run = runMailbroom(c.args);
        EXPECT_EQ(run.exitStatus, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(CommandLine, LetsAStandAloneFlagValueShiftThePositionals) {
    // "-t 5": 5 becomes the server, the server the user name, and the password is dropped.
    FakePop3Server server({"+OK\r\n", "+OK\r\n", "-ERR no\r\n"});
    const RunResult run =
        runMailbroom({"-s", "-t", server.address(), "alice", "secret", "ignored"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret"}));
}

// Port 110 is privileged and may be taken: a private network namespace has its own loopback on
// which the fake server can listen there.
TEST(Session, ConnectsToPort110ByDefault) {
    const auto ok = inPrivateNetwork([] {
        FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a")}), 110);
        const RunResult run = runMailbroom({"-s", "127.0.0.1", "alice", "secret"});
        return run.exitStatus == 0 && run.out == "Found 1 messages in mailbox\n" &&
               server.received().size() == 4;
    });
    if (!ok)
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_TRUE(*ok);
}
