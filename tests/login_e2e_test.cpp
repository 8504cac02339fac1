// The login end to end, against the fake server: a walk asks CAPA first, and a server that lists
// PIPELINING gets USER and PASS in one write, but nothing behind PASS (or AUTH) before its answer:
// a server may hand the connection to another process there (Courier does) and lose what came
// along. Whatever step refuses, nothing after the refusal is acted on: no DELE, and no QUIT after
// a refused login.
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

namespace {

const std::string kInUse = "The mailbox is in use by another session ([IN-USE]): try again later\n";
// AUTH PLAIN's initial response for alice and "secret" ("\0alice\0secret").
const std::string kAuthPlain = "AUTH PLAIN AGFsaWNlAHNlY3JldA==";
// AUTH XOAUTH2's for alice and the token "secret".
const std::string kBearerAuth = "AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBzZWNyZXQBAQ==";
const std::string kSaslCapa = "+OK\r\nSASL PLAIN XOAUTH2\r\nPIPELINING\r\n.\r\n";

struct LoginCase {
    const char* name;
    Lines flags;
    std::map<std::string, std::string> overrides; // the server's answers that differ
    std::string out;
    std::string err;
    int exitStatus;
    Lines received;
    int inOneWrite; // the most commands the client sent ahead of their replies
};

void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class PipelinedLogin : public testing::TestWithParam<LoginCase> {};

TEST_P(PipelinedLogin, StopsAtTheFirstRefusal) {
    const LoginCase& c = GetParam();
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("a"), sampleMessage("b")};
    box->pipelining = true;
    box->overrides = c.overrides;
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    Lines args = c.flags;
    args.insert(args.end(), {server.address(), "alice", "secret"});
    const RunResult run = runMailbroom(args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(server.received(), c.received);
    EXPECT_EQ(server.mostCommandsInFlight(), c.inOneWrite);
    const std::set<int> deleted = c.exitStatus == 0 ? std::set<int>{1, 2} : std::set<int>{};
    EXPECT_EQ(box->removed, deleted);
}

const Lines kLogin = {"CAPA", "USER alice", "PASS secret"};
const Lines kAuth = {"CAPA", kAuthPlain};

const LoginCase kLoginCases[] = {
    {"Accepted",
     {"-d"},
     {},
     "Deleting 2 messages in mailbox\n",
     "",
     0,
     {"CAPA", "USER alice", "PASS secret", "STAT", "DELE 1", "DELE 2", "QUIT"},
     2},
    // The password went out with the user name, as RFC 2449 allows; its reply is never read.
    {"UserRefused",
     {"-d"},
     {{"USER alice", "-ERR who?\r\n"}},
     "login failed: -ERR who?\r\n",
     "",
     3,
     kLogin,
     2},
    {"PassRefused",
     {"-d"},
     {{"PASS secret", "-ERR wrong\r\n"}},
     "login failed: -ERR wrong\r\n",
     "",
     3,
     kLogin,
     2},
    // A refusal's response code counts as it does one command at a time.
    {"PassInUse",
     {"-d"},
     {{"PASS secret", "-ERR [IN-USE] locked\r\n"}},
     "login failed: -ERR [IN-USE] locked\r\n",
     kInUse,
     6,
     kLogin,
     2},
    // Logged in, but the mailbox cannot be counted: QUIT, with nothing deleted.
    {"StatRefused",
     {"-d"},
     {{"STAT", "-ERR [IN-USE] held\r\n"}, {"QUIT", "+OK\r\n"}},
     "STAT failed: -ERR [IN-USE] held\r\n",
     kInUse,
     6,
     {"CAPA", "USER alice", "PASS secret", "STAT", "QUIT"},
     2},
    // A dry run's login is the same.
    {"DryRunPassRefused",
     {"-s", "--larger-than=1"},
     {{"PASS secret", "-ERR wrong\r\n"}},
     "login failed: -ERR wrong\r\n",
     "",
     3,
     kLogin,
     2},
    // AUTH PLAIN, then STAT once it is answered.
    {"AuthPlainAccepted",
     {"--auth=plain", "-d"},
     {{"CAPA", kSaslCapa}, {kAuthPlain, "+OK\r\n"}},
     "Deleting 2 messages in mailbox\n",
     "",
     0,
     {"CAPA", kAuthPlain, "STAT", "DELE 1", "DELE 2", "QUIT"},
     2},
    {"AuthPlainRefused",
     {"--auth=plain", "-d"},
     {{"CAPA", kSaslCapa}, {kAuthPlain, "-ERR [AUTH] no\r\n"}},
     "login failed: -ERR [AUTH] no\r\n",
     "",
     3,
     kAuth,
     1},
    // A server that challenges after PLAIN's one response has nothing more to get: the client
    // cancels (RFC 5034, "*"), and the server's refusal ends the login.
    {"AuthPlainChallenged",
     {"--auth=plain", "-d"},
     {{"CAPA", kSaslCapa}, {kAuthPlain, "+ e30=\r\n"}, {"*", "-ERR cancelled\r\n"}},
     "login failed: -ERR cancelled\r\n",
     "",
     3,
     {"CAPA", kAuthPlain, "*"},
     1},
    // A bearer token's refusal is a challenge the next line must answer: STAT waits for the
    // verdict (the refused STAT keeps the walk's own pipelining out of the count).
    {"BearerTokenWaits",
     {"--auth=xoauth2", "-d"},
     {{"CAPA", kSaslCapa}, {kBearerAuth, "+OK\r\n"}, {"STAT", "-ERR no\r\n"}, {"QUIT", "+OK\r\n"}},
     "STAT failed: -ERR no\r\n",
     "",
     4,
     {"CAPA", kBearerAuth, "STAT", "QUIT"},
     1},
};

INSTANTIATE_TEST_SUITE_P(Table, PipelinedLogin, testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that changes process at the end of the login (Courier's, at PASS or at AUTH's last
// line) loses what came in the same write. Nothing rides behind it, so the run completes; a STAT
// sent along used to be lost, and the run hung until its time limit.
TEST(PipelinedLogin, NothingRidesBehindTheCredentials) {
    struct Case {
        Lines flags;
        const char* handsOffAt;
        size_t removed;
    };
    const Case cases[] = {
        {{"-d"}, "PASS ", 2},
        {{"-d", "--keep-newest=1"}, "PASS ", 1}, // STAT and LIST go together, after PASS's answer
        {{"-d", "--auth=plain"}, "AUTH ", 2},
        {{"-s", "--larger-than=1"}, "PASS ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flags));
        auto box = std::make_shared<FakeMailbox>();
        box->messages = {sampleMessage("a"), sampleMessage("b")};
        box->pipelining = true;
        box->handsOffAfter = c.handsOffAt;
        box->overrides = {{"CAPA", kSaslCapa}, {kAuthPlain, "+OK\r\n"}};
        FakePop3Server server("+OK\r\n", mailboxResponder(box));
        Lines args = c.flags;
        args.insert(args.end(), {"--timeout=60", server.address(), "alice", "secret"});
        const RunResult run = runMailbroom(args);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(box->removed.size(), c.removed);
    }
}
} // namespace
