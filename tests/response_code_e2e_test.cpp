// Response codes end to end: the program against the scripted fake server, refusing each step
// with each code. A code that says "try again later" ends the run with exit status 6 and one line
// on standard error, and never after a DELE may have gone out; the refusal line stays as it was.
// Also CAPA's LOGIN-DELAY and EXPIRE at -v, and the retries of an accounts run.
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

namespace {

const std::string kInUse = "The mailbox is in use by another session ([IN-USE]): try again later\n";
const std::string kLoginDelay = "The server allows no new login this soon after the last one "
                                "([LOGIN-DELAY]): try again later\n";
const std::string kSysTemp = "The server has a passing fault ([SYS/TEMP]): try again later\n";
const std::string kSysPerm = "The server has a lasting fault ([SYS/PERM]): trying again will not "
                             "help; tell its administrator\n";
const std::string kAuth = "The server refused the credentials themselves ([AUTH]): check the "
                          "user name and password\n";

// AUTH PLAIN's initial response for alice and "secret" ("\0alice\0secret").
const std::string kAuthPlain = "AUTH PLAIN AGFsaWNlAHNlY3JldA==";
const std::string kPlainCapa = "+OK\r\nSASL PLAIN\r\n.\r\n";

struct CodeCase {
    const char* name;
    Lines flags;
    Lines script; // the greeting, then the answer to each command
    std::string out;
    std::string err;
    int exitStatus;
    Lines received;
};

const CodeCase kCodeCases[] = {
    // USER refused: the mailbox is held, or the server is in trouble.
    {"UserInUse",
     {"-d"},
     {"+OK\r\n", "-ERR [IN-USE] locked\r\n"},
     "login failed: -ERR [IN-USE] locked\r\n",
     kInUse,
     6,
     {"USER alice"}},
    {"UserSysTemp",
     {"-d"},
     {"+OK\r\n", "-ERR [SYS/TEMP] backend down\r\n"},
     "login failed: -ERR [SYS/TEMP] backend down\r\n",
     kSysTemp,
     6,
     {"USER alice"}},
    // PASS refused with each code.
    {"PassInUse",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [IN-USE] Mailbox is locked by another POP3 session\r\n"},
     "login failed: -ERR [IN-USE] Mailbox is locked by another POP3 session\r\n",
     kInUse,
     6,
     {"USER alice", "PASS secret"}},
    {"PassLoginDelay",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [LOGIN-DELAY] wait 15 minutes\r\n"},
     "login failed: -ERR [LOGIN-DELAY] wait 15 minutes\r\n",
     kLoginDelay,
     6,
     {"USER alice", "PASS secret"}},
    {"PassSysTemp",
     {"-s"},
     {"+OK\r\n", "+OK\r\n", "-ERR [SYS/TEMP] try later\r\n"},
     "login failed: -ERR [SYS/TEMP] try later\r\n",
     kSysTemp,
     6,
     {"USER alice", "PASS secret"}},
    // A lasting fault and bad credentials stay a refused login, the fault named.
    {"PassSysPerm",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [SYS/PERM] mailbox damaged\r\n"},
     "login failed: -ERR [SYS/PERM] mailbox damaged\r\n",
     kSysPerm,
     3,
     {"USER alice", "PASS secret"}},
    // [AUTH] is explained at -v only: the refusal line shows it, and Dovecot sends it for
    // every wrong password.
    {"PassAuth",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n"},
     "login failed: -ERR [AUTH] Authentication failed.\r\n",
     "",
     3,
     {"USER alice", "PASS secret"}},
    {"PassAuthVerbose",
     {"-v", "-d"},
     {"+OK hi\r\n", "+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n"},
     "127.0.0.1 = 127.0.0.1\nBanner: +OK hi\r\n"
     "login failed: -ERR [AUTH] Authentication failed.\r\n",
     kAuth,
     3,
     {"USER alice", "PASS secret"}},
    // AUTH's final reply.
    {"AuthInUse",
     {"--auth=plain", "-d"},
     {"+OK\r\n", kPlainCapa, "-ERR [IN-USE] held elsewhere\r\n"},
     "login failed: -ERR [IN-USE] held elsewhere\r\n",
     kInUse,
     6,
     {"CAPA", kAuthPlain}},
    {"AuthLoginDelay",
     {"--auth=plain", "-s"},
     {"+OK\r\n", kPlainCapa, "-ERR [LOGIN-DELAY] too soon\r\n"},
     "login failed: -ERR [LOGIN-DELAY] too soon\r\n",
     kLoginDelay,
     6,
     {"CAPA", kAuthPlain}},
    {"AuthSysPerm",
     {"--auth=plain", "-s"},
     {"+OK\r\n", kPlainCapa, "-ERR [SYS/PERM] no\r\n"},
     "login failed: -ERR [SYS/PERM] no\r\n",
     kSysPerm,
     3,
     {"CAPA", kAuthPlain}},
    // STAT refused: nothing was counted or deleted, QUIT still goes out.
    {"StatInUse",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "-ERR [IN-USE] mailbox locked\r\n", "+OK\r\n"},
     "STAT failed: -ERR [IN-USE] mailbox locked\r\n",
     kInUse,
     6,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"StatSysTempVerbose",
     {"-v", "-d"},
     {"+OK hi\r\n", "+OK\r\n", "+OK\r\n", "-ERR [SYS/TEMP] index busy\r\n", "+OK\r\n"},
     "127.0.0.1 = 127.0.0.1\nBanner: +OK hi\r\nStatus: -ERR [SYS/TEMP] index busy\r\n",
     kSysTemp,
     6,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"StatSysPermStaysRefused",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "-ERR [SYS/PERM] broken\r\n", "+OK\r\n"},
     "STAT failed: -ERR [SYS/PERM] broken\r\n",
     kSysPerm,
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    // A refused STAT and a refused QUIT, both busy: still try later, said once.
    {"StatAndQuitInUse",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "-ERR [IN-USE] locked\r\n", "-ERR [IN-USE] locked\r\n"},
     "STAT failed: -ERR [IN-USE] locked\r\nQUIT failed: -ERR [IN-USE] locked\r\n",
     kInUse,
     6,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    // ... but a QUIT refused without a code is a refusal as ever.
    {"StatInUseQuitRefused",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "-ERR [IN-USE] locked\r\n", "-ERR no\r\n"},
     "STAT failed: -ERR [IN-USE] locked\r\nQUIT failed: -ERR no\r\n",
     kInUse,
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    // QUIT refused where no DELE went out (a count): nothing can have been deleted.
    {"QuitInUseAfterACount",
     {"-s"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 2 20\r\n", "-ERR [IN-USE] busy\r\n"},
     "Found 2 messages in mailbox\nQUIT failed: -ERR [IN-USE] busy\r\n",
     kInUse,
     6,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    // QUIT refused after DELE: the server may have removed some all the same ("-ERR some
    // deleted messages not removed", RFC 1939), so it stays 4, and nothing is added.
    {"QuitSysTempAfterDeleStaysRefused",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 10\r\n", "+OK\r\n",
      "-ERR [SYS/TEMP] cannot expunge\r\n"},
     "Deleting 1 messages in mailbox\nQUIT failed: -ERR [SYS/TEMP] cannot expunge\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "DELE 1", "QUIT"}},
    // A deleting run is taken to have sent DELE once STAT was answered, even over an empty
    // mailbox: 4 all the same.
    {"QuitInUseAfterAnEmptyDeletingRun",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "-ERR [IN-USE] x\r\n"},
     "Deleting 0 messages in mailbox\nQUIT failed: -ERR [IN-USE] x\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    // Codes in odd case are codes.
    {"OddCase",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [In-Use] locked\r\n"},
     "login failed: -ERR [In-Use] locked\r\n",
     kInUse,
     6,
     {"USER alice", "PASS secret"}},
    {"DeeperLevel",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [sys/temp/quota] later\r\n"},
     "login failed: -ERR [sys/temp/quota] later\r\n",
     kSysTemp,
     6,
     {"USER alice", "PASS secret"}},
    // Malformed brackets are no code: a refused login as before, nothing added.
    {"UnclosedBracket",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [IN-USE locked\r\n"},
     "login failed: -ERR [IN-USE locked\r\n",
     "",
     3,
     {"USER alice", "PASS secret"}},
    {"BracketNotRightAfterErr",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR locked [IN-USE]\r\n"},
     "login failed: -ERR locked [IN-USE]\r\n",
     "",
     3,
     {"USER alice", "PASS secret"}},
    {"TwoSpaces",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR  [LOGIN-DELAY] x\r\n"},
     "login failed: -ERR  [LOGIN-DELAY] x\r\n",
     "",
     3,
     {"USER alice", "PASS secret"}},
    {"TextGluedToTheBracket",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "+OK\r\n", "-ERR [SYS/TEMP]x\r\n", "+OK\r\n"},
     "STAT failed: -ERR [SYS/TEMP]x\r\n",
     "",
     4,
     {"USER alice", "PASS secret", "STAT", "QUIT"}},
    {"UnknownCode",
     {"-d"},
     {"+OK\r\n", "+OK\r\n", "-ERR [SYS] x\r\n"},
     "login failed: -ERR [SYS] x\r\n",
     "",
     3,
     {"USER alice", "PASS secret"}},
};

class ResponseCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(ResponseCodes, EndTheRunAsTheCodeSays) {
    const CodeCase& c = GetParam();
    // The rows that log in with AUTH script the CAPA it asks; the others play a server without
    // CAPA, which a walk asks before the login: `received` is what follows it.
    const bool scriptsCapa = std::any_of(c.flags.begin(), c.flags.end(), [](const std::string& f) {
        return f.rfind("--auth", 0) == 0;
    });
    FakePop3Server server(c.script, scriptsCapa ? FakePop3Server::Capa::Scripted
                                                : FakePop3Server::Capa::Refused);
    Lines args = c.flags;
    args.insert(args.end(), {server.address(), "alice", "secret"});
    const RunResult run = runMailbroom(args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(scriptsCapa ? server.received() : server.receivedAfterCapa(), c.received);
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseCodes, testing::ValuesIn(kCodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that ends with 6 has deleted nothing, on a mailbox with POP3's semantics: the mailbox is
// refused at each step in turn, with each code that says to try later.
TEST(ResponseCodesDelete, NothingIsDeletedByARunThatEndsWithSix) {
    for (const char* step : {"USER alice", "PASS secret", "STAT"})
        for (const char* code : {"[IN-USE]", "[LOGIN-DELAY]", "[SYS/TEMP]"}) {
            SCOPED_TRACE(std::string(step) + " " + code);
            auto mailbox = std::make_shared<FakeMailbox>();
            mailbox->messages = {sampleMessage("one"), sampleMessage("two")};
            mailbox->overrides[step] = std::string("-ERR ") + code + " not now\r\n";
            FakePop3Server server("+OK\r\n", mailboxResponder(mailbox));
            const RunResult run = runMailbroom({"-d", server.address(), "alice", "secret"});
            EXPECT_EQ(run.exitStatus, 6) << run.out << run.err;
            server.received();
            EXPECT_TRUE(mailbox->removed.empty());
            EXPECT_EQ(mailbox->deleAttempts.size(), 0u);
        }
}

// CAPA is read for AUTH (and for big walks): at -v its LOGIN-DELAY and EXPIRE are shown, and a
// server that removes what a client has retrieved is named. Malformed values are not shown.
TEST(Capabilities, LoginDelayAndExpireAreShownVerbosely) {
    struct Case {
        const char* capa;  // the capability lines beside SASL PLAIN
        const char* shown; // the lines shown at -v, ADDR for the server
    };
    const Case cases[] = {
        {"LOGIN-DELAY 900\r\nEXPIRE 0\r\n",
         "Server: LOGIN-DELAY 900\n"
         "Server: EXPIRE 0 (ADDR removes a message once a client has retrieved it)\n"},
        // Per-user values, and names in lower case.
        {"login-delay 60 USER\r\nexpire 31 user\r\n",
         "Server: LOGIN-DELAY 60 USER\nServer: EXPIRE 31 USER\n"},
        {"EXPIRE NEVER\r\n", "Server: EXPIRE NEVER\n"},
        // Not numbers, too long, signed, something after USER, no value: not shown.
        {"LOGIN-DELAY soon\r\nEXPIRE 9999999999\r\n", ""},
        {"LOGIN-DELAY -5\r\nEXPIRE 0 USER now\r\n", ""},
        {"LOGIN-DELAY\r\nEXPIRE\r\n", ""},
        // NEVER is EXPIRE's word only.
        {"LOGIN-DELAY NEVER\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capa);
        for (const bool verbose : {false, true}) {
            FakePop3Server server({"+OK hi\r\n",
                                   std::string("+OK\r\nSASL PLAIN\r\n") + c.capa + ".\r\n",
                                   "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"});
            Lines args = {"--auth=plain", "-s", server.address(), "alice", "secret"};
            if (verbose)
                args.insert(args.begin(), "-v");
            const RunResult run = runMailbroom(args);
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            std::string shown = c.shown;
            if (const size_t at = shown.find("ADDR"); at != std::string::npos)
                shown.replace(at, 4, server.address());
            const std::string expected =
                verbose ? "127.0.0.1 = 127.0.0.1\nBanner: +OK hi\r\n" + shown +
                              "Status: +OK 0 0\r\nFound 0 messages in mailbox\n"
                        : "Found 0 messages in mailbox\n";
            EXPECT_EQ(run.out, expected) << verbose;
        }
    }
}

// A walk over more messages than the pipelining threshold asks CAPA after the login, and shows
// what it says there too.
TEST(Capabilities, ABigWalkShowsThemToo) {
    auto mailbox = std::make_shared<FakeMailbox>();
    for (int i = 0; i < 60; ++i)
        mailbox->messages.push_back(sampleMessage("m" + std::to_string(i)));
    mailbox->overrides["CAPA"] = "+OK\r\nUSER\r\nEXPIRE 0\r\n.\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder(mailbox));
    const RunResult run = runMailbroom({"-v", "-d", server.address(), "alice", "secret"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("Server: EXPIRE 0 (" + server.address() + " removes"), std::string::npos)
        << run.out;
    server.received();
    EXPECT_EQ(mailbox->removed.size(), 60u);
}

// The retries of an accounts run, against a server that takes several connections.
class Retries : public testing::Test {
  protected:
    // A server whose first `busy` logins are refused with [IN-USE]; then it serves a mailbox of
    // two messages. It takes `connections` connections.
    std::unique_ptr<FakePop3Server> busyServer(int busy, int connections) {
        mailbox = std::make_shared<FakeMailbox>();
        mailbox->messages = {sampleMessage("one"), sampleMessage("two")};
        auto serve = mailboxResponder(mailbox);
        auto refused = std::make_shared<int>(0);
        return std::make_unique<FakePop3Server>(
            "+OK\r\n",
            [serve, refused, busy, this](const std::string& line) -> std::optional<std::string> {
                if (line.starts_with("PASS"))
                    passes.push_back(line);
                if (line.starts_with("PASS") && (*refused)++ < busy)
                    return "-ERR [IN-USE] locked\r\n";
                return serve(line);
            },
            0, NetworkFault{}, connections);
    }

    std::string account(const std::string& name, const FakePop3Server& server,
                        const std::string& more) {
        return "[" + name + "]\nserver = \"" + server.address() +
               "\"\nuser = \"alice\"\npassword-env = \"PW\"\nmode = \"delete\"\n" + more;
    }

    RunResult run(const std::string& file, Lines flags) {
        flags.insert(flags.begin(), "--config=" + scratch.write("accounts.toml", file, 0600));
        RunOptions options;
        options.env = {{"PW", "secret"}};
        return runMailbroom(flags, options);
    }

    ScratchDir scratch{"retry-e2e"};
    std::shared_ptr<FakeMailbox> mailbox;
    std::vector<std::string> passes; // each login's PASS command
};

const std::string kRetryLine = " s: the last try ended with exit status 6 (try again later)\n";

// Busy twice, then free: the third try deletes. A --max-time of 10 s starts the delays at 1 s.
TEST_F(Retries, AnAccountThatWasBusyIsTriedAgainUntilItWorks) {
    const auto server = busyServer(2, 3);
    const RunResult result =
        run(account("box", *server, "retry = 2\nmax-time = 10\n"), {"--account=box"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "login failed: -ERR [IN-USE] locked\r\n"
                          "login failed: -ERR [IN-USE] locked\r\n"
                          "Deleting 2 messages in mailbox\n");
    EXPECT_EQ(result.err, kInUse + "[box] try 2 of 3 in 1" + kRetryLine + kInUse +
                              "[box] try 3 of 3 in 2" + kRetryLine);
    server->received();
    EXPECT_EQ(passes.size(), 3);
    EXPECT_EQ(mailbox->removed, (std::set<int>{1, 2}));
}

// Always busy: N + 1 tries, then 6, nothing deleted; beside another account, in a child whose
// lines the run names.
TEST_F(Retries, AnAccountAlwaysBusyEndsWithSixAfterItsTries) {
    const auto server = busyServer(100, 3);
    FakePop3Server other("+OK\r\n", mailboxResponder({sampleMessage("x")}));
    const std::string file =
        account("busy", *server, "retry = 2\nmax-time = 10\n") + account("free", other, "");
    const RunResult result = run(file, {"--all-accounts"});
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_EQ(result.out, "[busy] login failed: -ERR [IN-USE] locked\r\n"
                          "[busy] login failed: -ERR [IN-USE] locked\r\n"
                          "[busy] login failed: -ERR [IN-USE] locked\r\n"
                          "[free] Deleting 1 messages in mailbox\n");
    EXPECT_EQ(result.err, "[busy] " + kInUse + "[busy] try 2 of 3 in 1" + kRetryLine + "[busy] " +
                              kInUse + "[busy] try 3 of 3 in 2" + kRetryLine + "[busy] " + kInUse +
                              "busy: exit status 6\nfree: exit status 0\n");
    server->received();
    EXPECT_EQ(passes.size(), 3);
    EXPECT_TRUE(mailbox->removed.empty());
}

// No retry starts that could not have a second of --max-time left: with 3 s, the second retry
// (2 s after the first, which came after 1 s) is not made.
TEST_F(Retries, NoRetryStartsTooLateForTheMaxTime) {
    const auto server = busyServer(100, 2);
    const RunResult result =
        run(account("box", *server, "retry = 5\nmax-time = 3\n"), {"--account=box"});
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_EQ(result.err, kInUse + "[box] try 2 of 6 in 1" + kRetryLine + kInUse +
                              "[box] no try 3 of 6: it would start too late for --max-time "
                              "(3 s)\n");
    server->received();
    EXPECT_EQ(passes.size(), 2);
}

// A single command-line run takes --retry too, and sends the same password on each try, also one
// that can be read only once: the argument (wiped from argv) or a variable (wiped from the
// environment).
TEST_F(Retries, ACommandLineRunIsTriedAgainWithTheSamePassword) {
    for (const bool fromEnvironment : {false, true}) {
        SCOPED_TRACE(fromEnvironment ? "--password-env" : "the password argument");
        passes.clear();
        const auto server = busyServer(1, 2);
        Lines flags = {"-d", "--retry=1", "--max-time=10", server->address(), "alice"};
        RunOptions options;
        if (fromEnvironment) {
            flags.insert(flags.begin(), "--password-env=PW");
            options.env = {{"PW", "secret"}};
        } else {
            flags.push_back("secret");
        }
        const RunResult result = runMailbroom(flags, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, kInUse + "try 2 of 2 in 1" + kRetryLine);
        server->received();
        EXPECT_EQ(passes, (std::vector<std::string>{"PASS secret", "PASS secret"}));
        EXPECT_EQ(mailbox->removed, (std::set<int>{1, 2}));
    }
}

// Without --retry, 6 ends the account at once.
TEST_F(Retries, NoneWithoutTheOption) {
    const auto server = busyServer(100, 1);
    const RunResult result = run(account("box", *server, ""), {"--account=box"});
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_EQ(result.err, kInUse);
    server->received();
    EXPECT_EQ(passes.size(), 1);
}

} // namespace
