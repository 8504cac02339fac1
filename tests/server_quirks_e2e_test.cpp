// What each real POP3 server did that others do not (doc/servers.md), played by the scripted fake
// server: scripts/servers.sh runs the program against the real ones where they are installed,
// and these rows keep every machine failing on a change that would break on one of them. Each
// row runs the built program against the fake server playing one quirk and checks the exit
// status, the lines that matter and exactly which messages were deleted: nothing unselected.
//
// Quirks that have their row elsewhere, not repeated here:
// - solid-pop3d hangs up, without a reply, after its fifth -ERR of a session:
//   JsonReport.SaysAMarkedMessageWasDeletedOnlyOnceQuitCommitted ("hung up after five
//   refusals", report_e2e_test.cpp).
// - popa3d and solid-pop3d drop a session whose mbox another session changed: no QUIT is
//   answered, nothing deleted (SessionFailure ClosedMidWalkSendsNoQuit, session_e2e_test.cpp);
//   solid-pop3d may answer its QUIT "-ERR fatal error" (SessionFailure QuitRefusedIsAFailure).
// - popa3d's UIDL repeats for messages with the same Received, Message-ID and Date fields:
//   --age-from=first-seen refused, exit status 4, nothing deleted
//   (FirstSeen.RefusesBeforeDeletingAnything, age_e2e_test.cpp).
// - Courier loses whatever came in the same write as PASS:
//   PipelinedLogin.NothingRidesBehindTheCredentials (login_e2e_test.cpp).
// - GNU Mailutils' "-ERR [IN-USE]" to a second login: exit status 6 (ResponseCodes PassInUse,
//   and PipelinedLogin PassInUse with USER and PASS in one write), nothing deleted
//   (ResponseCodesDelete.NothingIsDeletedByARunThatEndsWithSix), and a later try that works
//   with --retry (Retries.ACommandLineRunIsTriedAgainWithTheSamePassword), in
//   response_code_e2e_test.cpp and login_e2e_test.cpp.
// - Dovecot's and Mailutils' "-ERR [AUTH] ..." to a wrong password: exit status 3 (ResponseCodes
//   PassAuth and PassAuthVerbose); Dovecot's "-ERR [SYS/TEMP]" to a QUIT after DELE commands:
//   exit status 4, not 6 (ResponseCodes QuitSysTempAfterDeleStaysRefused, and the JSON report's
//   "QUIT refused" row, which counts nothing as deleted).
// - Cyrus's lmtpd writes a Received field of its own on top: the topmost one dates a message
//   (Age rows TopmostReceived and ReceivedOverDate, age_e2e_test.cpp).
// - No CAPA, so no SASL and no STLS (popa3d, solid-pop3d): the refusals that send nothing of
//   the login (SaslExchange NoCapa and StlsRefusal NoCapa, reach_e2e_test.cpp).
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

namespace {

// The rule of every deleting row: the even-numbered messages are the spam.
const std::string kSpamMatch = "--match=^Subject: \\[SPAM\\]";

// AUTH PLAIN's initial response for alice and "secret" ("\0alice\0secret").
const std::string kAuthPlain = "AUTH PLAIN AGFsaWNlAHNlY3JldA==";

const std::string kSysTemp = "The server has a passing fault ([SYS/TEMP]): try again later\n";

// A walk longer than the program's pipelining threshold (50 messages): one that pipelines on a
// server without PIPELINING shows there.
constexpr int kLongWalk = 60;

// What each server answers CAPA: the capabilities doc/servers.md gives for it, in its order.
const std::string kCourierCapa = "+OK Here's what I can do:\r\nSTLS\r\nTOP\r\nUSER\r\n"
                                 "LOGIN-DELAY 10\r\nPIPELINING\r\nUIDL\r\nUTF8 USER\r\n"
                                 "IMPLEMENTATION Courier Mail Server\r\n.\r\n";
const std::string kCyrusCapa = "+OK List of capabilities follows\r\nSASL PLAIN LOGIN\r\nSTLS\r\n"
                               "EXPIRE NEVER\r\nLOGIN-DELAY 0\r\nTOP\r\nUIDL\r\nPIPELINING\r\n"
                               "RESP-CODES\r\nAUTH-RESP-CODE\r\nUSER\r\n"
                               "IMPLEMENTATION Cyrus POP3 3.6.1-Debian-3.6.1-4\r\n.\r\n";
const std::string kDovecotCapa = "+OK\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\n"
                                 "AUTH-RESP-CODE\r\nUSER\r\nSASL PLAIN\r\n.\r\n";
const std::string kMailutilsCapa = "+OK Capability list follows\r\nTOP\r\nUIDL\r\nRESP-CODES\r\n"
                                   "PIPELINING\r\nAUTH-RESP-CODE\r\nEXPIRENEVER\r\nUSER\r\nSTLS\r\n"
                                   ".\r\n";

// Greetings that carry an APOP time stamp (RFC 1939, section 7), which a USER and PASS login
// leaves alone.
const std::string kMailutilsGreeting = "+OK POP3 Ready <4711.1766022125@localhost>\r\n";
const std::string kSolidGreeting = "+OK Solid POP3 server ready <1337.1766022125@localhost>\r\n";

std::set<int> evenUpTo(int last) {
    std::set<int> numbers;
    for (int n = 2; n <= last; n += 2)
        numbers.insert(n);
    return numbers;
}

std::set<int> upTo(int last) {
    std::set<int> numbers;
    for (int n = 1; n <= last; ++n)
        numbers.insert(n);
    return numbers;
}

// Whether `line` (without its "\n") is a whole line of `text`; with `prefix`, the start of one.
bool hasLine(const std::string& text, const std::string& line, bool prefix = false) {
    return ("\n" + text).find("\n" + line + (prefix ? "" : "\n")) != std::string::npos;
}

struct QuirkCase {
    const char* name; // the server, then its quirk
    std::string greeting;
    std::function<void(FakeMailbox&)> play; // the server's quirk, as the mailbox's knobs
    Lines flags;                            // before the server, the user and the password
    int exitStatus;
    Lines shown;     // whole lines that standard output must hold
    std::string err; // standard error, exactly
    std::set<int> deleted;
    int messages = 4;   // in the mailbox; the even-numbered ones are spam
    Lines unshown = {}; // beginnings of lines that standard output must not hold
    // The walk sent every command after the reply to the one before: the server offers no
    // PIPELINING (and the row has kLongWalk messages).
    bool oneAtATime = false;
    std::set<int> deletedTwice = {}; // sent DELE twice (again after RSET); every other one once
    // Messages numbered above this may have had a DELE sent ahead of a refusal and taken back
    // with RSET (0: none may).
    int takenBackAfter = 0;
    Lines received = {}; // when not empty: exactly what the server received
};

void PrintTo(const QuirkCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerQuirk : public testing::TestWithParam<QuirkCase> {};

TEST_P(ServerQuirk, IsMetAsOnTheRealServer) {
    const QuirkCase& c = GetParam();
    auto box = std::make_shared<FakeMailbox>();
    for (int n = 1; n <= c.messages; ++n)
        box->messages.push_back(sampleMessage(n % 2 ? "report" : "[SPAM] offer", 1));
    c.play(*box);
    FakePop3Server server(c.greeting, mailboxResponder(box));
    Lines args = c.flags;
    args.insert(args.end(), {server.address(), "alice", "secret"});
    const RunResult run = runMailbroom(args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    for (const std::string& line : c.shown)
        EXPECT_TRUE(hasLine(run.out, line)) << "no line " << testing::PrintToString(line) << " in\n"
                                            << run.out;
    for (const std::string& start : c.unshown)
        EXPECT_FALSE(hasLine(run.out, start, true))
            << "a line " << testing::PrintToString(start) << "... in\n"
            << run.out;
    EXPECT_EQ(run.err, c.err);
    if (c.oneAtATime) {
        EXPECT_EQ(server.mostCommandsInFlight(), 1);
    }
    if (!c.received.empty()) {
        EXPECT_EQ(server.received(), c.received);
    }
    server.received();
    EXPECT_EQ(box->removed, c.deleted);
    // No DELE for a message that is not to go (but for one the server refuses), and one for
    // each that is.
    for (const auto& [number, attempts] : box->deleAttempts) {
        const bool takenBack = c.takenBackAfter > 0 && number > c.takenBackAfter;
        EXPECT_TRUE(c.deleted.count(number) || box->refuseDele.count(number) || takenBack)
            << "DELE " << number;
        EXPECT_EQ(attempts, c.deletedTwice.count(number) ? 2 : 1) << "DELE " << number;
    }
    if (c.exitStatus != 0) {
        EXPECT_TRUE(c.deleted.empty()) << "a row whose run fails expects nothing deleted";
    }
}

const QuirkCase kQuirks[] = {
    // popa3d greets with a bare "+OK" and refuses CAPA with a bare "-ERR": nothing advertised,
    // so no PIPELINING, while UIDL and TOP work. A rule that reads heads walks one command at a
    // time and deletes exactly what it selects.
    {"Popa3d_BareGreetingAndCapaRefusedBare",
     "+OK\r\n",
     [](FakeMailbox& box) { box.overrides["CAPA"] = "-ERR\r\n"; },
     {"-v", "-d", kSpamMatch},
     0,
     {"Banner: +OK\r", "deleting msg #2", "deleting msg #" + std::to_string(kLongWalk)},
     "",
     evenUpTo(kLongWalk),
     kLongWalk,
     {"Server: "},
     true},
    // ... and --server-info says that it lists nothing, the refusal's missing text and all.
    {"Popa3d_ServerInfoWithCapaRefusedBare",
     "+OK\r\n",
     [](FakeMailbox& box) { box.overrides["CAPA"] = "-ERR\r\n"; },
     {"--server-info"},
     0,
     {"Greeting: +OK", "Capabilities: none listed (CAPA refused: -ERR)",
      "Found 4 messages in mailbox"},
     "",
     {}},
    // Its refusals carry no text: a bare "-ERR" to PASS is a refused login.
    {"Popa3d_BareRefusalOfThePassword",
     "+OK\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = "-ERR\r\n";
         box.overrides["PASS secret"] = "-ERR\r\n";
     },
     {"-d", kSpamMatch},
     3,
     {"login failed: -ERR\r"},
     "",
     {}},
    // A wrong password as popa3d 1.0.3 words it, and then it hangs up: the run ends as a refused
    // login (3), not as a lost connection (2), since nothing more is sent after a refused login.
    {"Popa3d_WrongPasswordThenHangsUp",
     "+OK\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = "-ERR\r\n";
         box.overrides["PASS secret"] = "-ERR Authentication failed (bad password?)\r\n";
         box.hangsUpAfter = "PASS ";
     },
     {"-d"},
     3,
     {"login failed: -ERR Authentication failed (bad password?)\r"},
     "",
     {},
     4,
     {},
     false,
     {},
     0,
     {"CAPA", "USER alice", "PASS secret"}},
    // solid-pop3d greets with an APOP time stamp, refuses CAPA as an unknown command, and its
    // TOP status line ends with a blank: "+OK " is a positive reply, and the head follows it.
    {"SolidPop3d_CapaUnknownAndTopWithATrailingBlank",
     kSolidGreeting,
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = "-ERR unknown command\r\n";
         box.topStatus = "+OK ";
     },
     {"-v", "-d", kSpamMatch},
     0,
     {"Banner: " + kSolidGreeting.substr(0, kSolidGreeting.size() - 1),
      "deleting msg #" + std::to_string(kLongWalk)},
     "",
     evenUpTo(kLongWalk),
     kLongWalk,
     {"Server: "},
     true},
    // GNU Mailutils greets with an APOP time stamp and spells RFC 2449's EXPIRE NEVER without
    // the blank ("EXPIRENEVER"): no EXPIRE capability, nothing shown of it; it answers QUIT
    // with a bare "+OK".
    {"Mailutils_ExpireNeverWithoutTheBlank",
     kMailutilsGreeting,
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kMailutilsCapa;
         box.quitStatus = "+OK";
     },
     {"-v", "-d", kSpamMatch},
     0,
     {"Banner: " + kMailutilsGreeting.substr(0, kMailutilsGreeting.size() - 1), "deleting msg #2",
      "deleting msg #4"},
     "",
     {2, 4},
     4,
     {"Server: "}},
    // Mailutils answers "+OK" to a DELE of a message already marked, where others refuse it: a
    // DELE sent twice would go unnoticed. A pipelined walk whose DELE is refused midway takes
    // back the DELE commands sent ahead with RSET and sends those before it again: each of
    // those exactly twice, none after the refused one kept, nothing else marked.
    {"Mailutils_DeleOfAMarkedMessageAnsweredOk",
     kMailutilsGreeting,
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kMailutilsCapa;
         box.deleAgainAccepted = true;
         box.refuseDele[120] = 1;
     },
     {"-d"},
     0,
     {"Deleting 200 messages in mailbox", "Error deleting msg #120: -ERR cannot delete that one\r"},
     "",
     upTo(119),
     200,
     {},
     false,
     upTo(119),
     120},
    // Courier's CAPA: LOGIN-DELAY 10 is shown at -v, IMPLEMENTATION is not read as anything; it
    // loses what came with PASS (PipelinedLogin covers that), so the walk starts after its answer.
    {"Courier_LoginDelayAndImplementation",
     "+OK Hello there.\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kCourierCapa;
         box.handsOffAfter = "PASS ";
     },
     {"-v", "-d", kSpamMatch},
     0,
     {"Server: LOGIN-DELAY 10", "deleting msg #4"},
     "",
     {2, 4},
     4,
     {"Server: EXPIRE", "Server: IMPLEMENTATION"}},
    // Courier offers no RESP-CODES: a wrong password is "-ERR Login failed.", a refused login
    // (3) with nothing to explain at -v.
    {"Courier_LoginFailedWithoutACode",
     "+OK Hello there.\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kCourierCapa;
         box.overrides["PASS secret"] = "-ERR Login failed.\r\n";
     },
     {"-v", "-d", kSpamMatch},
     3,
     {"login failed: -ERR Login failed.\r"},
     "",
     {}},
    // Courier lists no SASL (nor does Mailutils): --auth=plain is refused before anything of
    // the login goes out.
    {"Courier_NoSaslForAuthPlain",
     "+OK Hello there.\r\n",
     [](FakeMailbox& box) { box.overrides["CAPA"] = kCourierCapa; },
     {"--auth=plain", "-d", kSpamMatch},
     3,
     {},
     "The server does not offer AUTH PLAIN (it lists no SASL mechanism); nothing of the login was "
     "sent\n",
     {},
     4,
     {},
     false,
     {},
     0,
     {"CAPA"}},
    // Cyrus answers PASS "+OK Mailbox locked and ready" (its words, not a refusal) and lists
    // EXPIRE NEVER and LOGIN-DELAY 0, both shown at -v, and "SASL PLAIN LOGIN".
    {"Cyrus_MailboxLockedAndReady",
     "+OK localhost Cyrus POP3 3.6.1-Debian-3.6.1-4 server ready\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kCyrusCapa;
         box.overrides["PASS secret"] = "+OK Mailbox locked and ready\r\n";
     },
     {"-v", "-d", kSpamMatch},
     0,
     {"Server: LOGIN-DELAY 0", "Server: EXPIRE NEVER", "deleting msg #4"},
     "",
     {2, 4}},
    // PLAIN found among Cyrus's two mechanisms, and its answer to AUTH.
    {"Cyrus_AuthPlainAmongTwoMechanisms",
     "+OK localhost Cyrus POP3 3.6.1-Debian-3.6.1-4 server ready\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kCyrusCapa;
         box.overrides[kAuthPlain] = "+OK Mailbox locked and ready\r\n";
     },
     {"--auth=plain", "-d", kSpamMatch},
     0,
     {},
     "",
     {2, 4}},
    // A wrong password: "-ERR [AUTH] Invalid login" to PASS, and through SASL PLAIN its own
    // words: a refused login (3) both ways.
    {"Cyrus_InvalidLogin",
     "+OK localhost Cyrus POP3 3.6.1-Debian-3.6.1-4 server ready\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kCyrusCapa;
         box.overrides["PASS secret"] = "-ERR [AUTH] Invalid login\r\n";
     },
     {"-d", kSpamMatch},
     3,
     {"login failed: -ERR [AUTH] Invalid login\r"},
     "",
     {}},
    {"Cyrus_AuthPlainRefused",
     "+OK localhost Cyrus POP3 3.6.1-Debian-3.6.1-4 server ready\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kCyrusCapa;
         box.overrides[kAuthPlain] = "-ERR [AUTH] authenticating: authentication failure\r\n";
     },
     {"--auth=plain", "-d", kSpamMatch},
     3,
     {"login failed: -ERR [AUTH] authenticating: authentication failure\r"},
     "",
     {}},
    // Dovecot, its Maildir not writable: the login and the count work, QUIT is refused with
    // [SYS/TEMP]. After a count no DELE went out: try again later (6).
    {"Dovecot_SysTempAtTheQuitOfACount",
     "+OK Dovecot (Debian) ready.\r\n",
     [](FakeMailbox& box) {
         box.overrides["CAPA"] = kDovecotCapa;
         box.overrides["QUIT"] = "-ERR [SYS/TEMP] Internal error occurred. Refer to server log "
                                 "for more information. [2026-12-18 01:42:05]\r\n";
     },
     {"-s"},
     6,
     {"Found 4 messages in mailbox",
      "QUIT failed: -ERR [SYS/TEMP] Internal error occurred. Refer to server log for more "
      "information. [2026-12-18 01:42:05]\r"},
     kSysTemp,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ServerQuirk, testing::ValuesIn(kQuirks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
