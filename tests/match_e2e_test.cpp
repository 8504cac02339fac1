// Header rules (--match) and the size rule (--larger-than), end to end against the scripted fake
// server: which heads a rule selects once unfolded and decoded, the walk's output, and the command
// lines that are refused before any connection.
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using Lines = std::vector<std::string>;

namespace {

// A walk asks the server's capabilities before the login; this server does not pipeline, so the
// login's commands go one at a time.
const Lines kLogin = {"CAPA", "USER alice", "PASS secret", "STAT"};

Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string head(const std::string& fields, const std::string& body = "Body line 1\r\n") {
    return "From: sender@example.org\r\n" + fields + "\r\n" + body;
}

RunResult run(FakePop3Server& server, Lines flags) {
    flags.insert(flags.end(), {server.address(), "alice", "secret"});
    return runMailbroom(flags);
}

} // namespace

// One message, one rule: does the rule select it?
struct VerdictCase {
    const char* name;
    std::string message;
    Lines flags;
    bool deleted;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class MatchVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(MatchVerdict, SelectsWhatThePersonReadingTheHeadWouldSee) {
    const VerdictCase& c = GetParam();
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {c.message};
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    Lines flags = c.flags;
    flags.insert(flags.begin(), "-d");
    const RunResult result = run(server, flags);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(box->removed, c.deleted ? std::set<int>{1} : std::set<int>{});
}

const VerdictCase kVerdictCases[] = {
    // A folded Subject is one line, its continuation's white space one space.
    {"FoldedSubject",
     head("Subject: You have won\r\n \t  the lottery\r\n"),
     {"--match=^Subject: You have won the lottery$"},
     true},
    // The fold is not in the text the rule sees.
    {"FoldedSubjectNotSeenAsTwoLines",
     head("Subject: You have won\r\n the lottery\r\n"),
     {"--match=^ the lottery"},
     false},
    // A B-encoded word in UTF-8, decoded.
    {"BEncodedUtf8",
     head("Subject: =?UTF-8?B?R2V3aW5uIGbDvHIgU2ll?=\r\n"),
     {"--match=Gewinn für"},
     true},
    // A Q-encoded word in ISO-8859-1, decoded to UTF-8; "_" is a space.
    {"QEncodedLatin1",
     head("Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_M=FCnchen?=\r\n"),
     {"--match=^Subject: Grüße aus München$"},
     true},
    // Two adjacent encoded words (lower-case encoding, another charset) join without their space.
    {"AdjacentWordsJoin",
     head("Subject: =?utf-8?q?Lot?= =?iso-8859-15?b?dGVyeQ==?= prize\r\n"),
     {"--match=Subject: Lottery prize"},
     true},
    // A malformed encoded word (not base64) is left as it is.
    {"MalformedWordLeftAsItIs",
     head("Subject: =?UTF-8?B?@@@?= offer\r\n"),
     {"--match=^Subject: =\\?UTF-8\\?B\\?@@@\\?= offer$"},
     true},
    // A charset iconv does not know leaves the word as it is.
    {"UnknownCharsetLeftAsItIs",
     head("Subject: =?X-NO-SUCH?Q?prize?=\r\n"),
     {"--match=X-NO-SUCH\\?Q\\?prize"},
     true},
    // Case counts by default...
    {"CaseCounts", head("Subject: LOTTERY\r\n"), {"--match=lottery"}, false},
    // ...not with --ignore-case, for letters beyond ASCII too...
    {"IgnoreCase",
     head("Subject: =?UTF-8?Q?=C3=9CBERWEISUNG?=\r\n"),
     {"--ignore-case", "--match=überweisung"},
     true},
    // ...nor with (?i) inside one expression.
    {"InlineIgnoreCase", head("Subject: LOTTERY\r\n"), {"--match=(?i)lottery"}, true},
    // Any of several expressions selects.
    {"AnyExpression",
     head("Subject: hello\r\n"),
     {"--match=nothing", "--match=^From: sender@"},
     true},
    // Body lines are matched when -t asks for them...
    {"BodyLineWithT",
     head("Subject: hi\r\n", "Cheap pills here\r\n"),
     {"-t1", "--match=^Cheap pills here$"},
     true},
    // ...and only then.
    {"BodyLineWithoutT",
     head("Subject: hi\r\n", "Cheap pills here\r\n"),
     {"--match=Cheap pills"},
     false},
    // A body line is not decoded.
    {"BodyNotDecoded",
     head("Subject: hi\r\n", "=?UTF-8?Q?l=C3=B6se?=\r\n"),
     {"-t1", "--match=löse"},
     false},
    // Dot-stuffing is undone: the line is ".hidden", the server sends "..hidden".
    {"DotStuffingUndone",
     head("Subject: hi\r\n", ".hidden\r\n"),
     {"-t1", "--match=^\\.hidden$"},
     true},
    {"DotStuffingNotSeen",
     head("Subject: hi\r\n", ".hidden\r\n"),
     {"-t1", "--match=^\\.\\."},
     false},
    // A line longer than the relay's 65000-byte piece is matched whole.
    {"LineLongerThanARelayPiece",
     head("X-Long: " + std::string(70000, 'a') + "tail\r\n"),
     {"--match=^X-Long: a+tail$"},
     true},
    // A NUL neither ends nor hides a line.
    {"NulInALine",
     head(std::string("Subject: a\0b lottery\r\n", 22)),
     {"--match=b lottery$"},
     true},
    // Invalid UTF-8 does not stop the match of the valid text around it.
    {"InvalidUtf8", head("Subject: \xff\xfe lottery\r\n"), {"--match=lottery"}, true},
    // The status line of the TOP reply is not part of the head.
    {"StatusLineNotMatched", head("Subject: hi\r\n"), {"--match=^\\+OK"}, false},
    // A line ending is not part of the line.
    {"NoLineEnd", head("Subject: hi\r\n"), {"--match=\\r"}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, MatchVerdict, testing::ValuesIn(kVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Match, VerboseDryRunNamesTheRuleAndDeletesNothing) {
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("hello"), sampleMessage("[SPAM] offer"),
                     sampleMessage("report")};
    box->overrides["TOP 3 0"] = "-ERR gone\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = run(server, {"-v", "-v", "-s", "--match=^Subject: \\[SPAM\\]"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "127.0.0.1 = 127.0.0.1\nBanner: +OK\r\nStatus: +OK 3 326\r\n"
                          "Filtering 3 messages in mailbox: --match=^Subject: \\[SPAM\\]\n"
                          "Sent command: TOP 1 0\r\n"
                          "Filter result for msg 1: keep\n"
                          "Sent command: TOP 2 0\r\n"
                          "Filter result for msg 2: delete\n"
                          "deleting msg #2\n"
                          "Sent command: TOP 3 0\r\n"
                          "Filter result for msg 3: error\n");
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 0", "TOP 2 0", "TOP 3 0", "QUIT"}));
    EXPECT_TRUE(box->removed.empty());
}

TEST(Match, RefusesBadCommandLinesBeforeAnyConnection) {
    struct Case {
        const char* name;
        Lines flags;
        std::string err;
    };
    // A refusal of the command line ends by pointing at --help; an expression is judged by
    // PCRE2, whose words say what is wrong with it.
    const Case cases[] = {
        {"an expression that does not compile",
         {"-d", "--match=(lottery"},
         "--match='(lottery' does not compile: missing closing parenthesis at offset 8\n"},
        {"--match with -e",
         {"-d", "--match=x", "-egrep -q x"},
         "-e cannot be combined with --match or --larger-than (see --help)\n"},
        {"--larger-than with -e",
         {"-d", "-egrep -q x", "--larger-than=1M"},
         "-e cannot be combined with --match or --larger-than (see --help)\n"},
        {"an empty expression, which would match every head",
         {"-d", "--match="},
         "--match needs an expression (see --help)\n"},
        {"--ignore-case alone",
         {"-d", "--ignore-case"},
         "--ignore-case needs --match (see --help)\n"},
        {"a size with a unit it does not know",
         {"-d", "--larger-than=10T"},
         "--larger-than needs a size: bytes, or a number with k, M or G (see --help)\n"},
        {"a size beyond the range",
         {"-d", "--larger-than=99999999999999999G"},
         "--larger-than needs a size: bytes, or a number with k, M or G (see --help)\n"},
    };
    for (const Case& c : cases) {
        // Nothing listens there: a connection tried would end with status 2 and say so.
        Lines args = c.flags;
        args.insert(args.end(), {"127.0.0.1:9", "alice", "secret"});
        const RunResult result = runMailbroom(args);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, mailbroomPath() + ": " + c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(LargerThan, SelectsByTheListedSizeWithoutReadingAHead) {
    const std::string big = sampleMessage("attachment", 200); // about 3 KB
    struct Case {
        const char* name;
        Lines flags;
        std::set<int> removed;
        Lines received; // after the login
    };
    const Case cases[] = {
        {"alone: one LIST, no TOP",
         {"-d", "--larger-than=2k"},
         {2, 4},
         {"LIST", "DELE 2", "DELE 4", "QUIT"}},
        {"with --match: either rule selects; the big ones need no TOP",
         {"-d", "--larger-than=2048", "--match=Subject: two"},
         {2, 3, 4},
         {"LIST", "TOP 1 0", "DELE 2", "TOP 3 0", "DELE 3", "DELE 4", "QUIT"}},
        {"a dry run", {"-s", "--larger-than=2k"}, {}, {"LIST", "QUIT"}},
    };
    for (const Case& c : cases) {
        auto box = std::make_shared<FakeMailbox>();
        box->messages = {sampleMessage("one"), big, sampleMessage("two"), big};
        FakePop3Server server("+OK\r\n", mailboxResponder(box));
        const RunResult result = run(server, c.flags);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(box->removed, c.removed);
        EXPECT_EQ(server.received(), concat(kLogin, c.received));
    }
}

TEST(LargerThan, VerboseLinesFollowTheFilteredWalk) {
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("one"), sampleMessage("two", 300)};
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = run(server, {"-v", "-d", "--larger-than=1k"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string walk = result.out.substr(result.out.find("Filtering"));
    EXPECT_EQ(walk, "Filtering 2 messages in mailbox: --larger-than=1024\n"
                    "Filter result for msg 1: keep\n"
                    "Filter result for msg 2: delete\n"
                    "deleting msg #2\n");
}

TEST(LargerThan, ARefusedListDeletesNothingAndEndsWithStatus4) {
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("one", 300)};
    box->overrides["LIST"] = "-ERR not now\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = run(server, {"-d", "--larger-than=1"});
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_EQ(result.out, "Filtering 1 messages in mailbox: --larger-than=1\n"
                          "LIST failed: -ERR not now\r\n");
    EXPECT_EQ(server.received(), concat(kLogin, {"LIST", "QUIT"}));
    EXPECT_TRUE(box->removed.empty());
}

TEST(LargerThan, IgnoresListingsItCannotTrust) {
    // Out of range, out of order, repeated and malformed lines select nothing.
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("one"), sampleMessage("two"), sampleMessage("three")};
    box->overrides["LIST"] =
        "+OK\r\n9 99999\r\n2 99999\r\n1 99999\r\n2 5\r\nx 99999\r\n3\r\n3 many\r\n.\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = run(server, {"-d", "--larger-than=100"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Only "2 99999" stands: 9 is no message, 1 and the second 2 come after 2.
    EXPECT_EQ(box->removed, (std::set<int>{2}));
}

TEST(LargerThan, ReadsEachListingLineAsAReplyLineHoweverLong) {
    // The listing is read in batches: a line longer than a batch, or than a reply line, still
    // counts by its first 2,559 bytes up to a NUL, and nothing inside it ends the listing.
    const Lines listing = {
        "+OK",
        "1 " + std::string(3000, ' ') + "5000", // the size past the first 2,559 bytes: not read
        "2 5000" + std::string(100000, 'x'),    // a size and 100,000 more bytes: the size stands
        std::string(70000, ' ') + ".",          // a "." at the end of a long line ends nothing
        "3 5000",                               // read after all that
        std::string("4 50") + '\0' + "00",      // a NUL ends what is read of a line: size 50
        "5 5000",
        ".",
    };
    auto box = std::make_shared<FakeMailbox>();
    for (int n = 0; n < 5; ++n)
        box->messages.push_back(sampleMessage("m"));
    for (const std::string& line : listing)
        box->overrides["LIST"] += line + "\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = run(server, {"-d", "--larger-than=100"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(box->removed, (std::set<int>{2, 3, 5}));
}

// A count the server claims and its LIST does not back up costs the walk nothing when the sizes
// alone decide: only the messages listed are walked, and a claim of 2^31 - 1 neither wraps a
// counter nor runs past --max-time. With header rules every message's head is asked for, and the
// run's end stops that walk as it stops any run: no QUIT, nothing deleted.
TEST(LargerThan, AHugeClaimedCountEndsWellWithinTheRunsLimit) {
    struct Case {
        const char* name;
        const char* count; // what STAT claims
        Lines flags;
        bool pipelining;
        int exitStatus;
        std::set<int> removed;
    };
    const Lines alone = {"-d", "--larger-than=2k"};
    const Lines withRules = {"-d", "--larger-than=2k", "--match=Subject: nothing"};
    const Case cases[] = {
        // The last message number: a counter walking up to it wrapped and never ended.
        {"2^31 - 1, sizes alone", "2147483647", alone, false, 0, {2}},
        // One below: no wrap, but two billion verdicts without I/O ran on past --max-time.
        {"2^31 - 2, sizes alone", "2147483646", alone, false, 0, {2}},
        // The same through the pipelined walk.
        {"2^31 - 1, sizes alone, pipelined", "2147483647", alone, true, 0, {2}},
        {"2^31 - 2, sizes alone, pipelined", "2147483646", alone, true, 0, {2}},
        // Heads to read for every message: the run's end stops the walk.
        {"2^31 - 1, with --match", "2147483647", withRules, false, 2, {}},
        {"2^31 - 1, with --match, pipelined", "2147483647", withRules, true, 2, {}},
    };
    constexpr int kMaxTime = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = std::make_shared<FakeMailbox>();
        box->messages = {sampleMessage("one"), sampleMessage("two", 200)};
        box->pipelining = c.pipelining;
        box->overrides["STAT"] = std::string("+OK ") + c.count + " 4000\r\n";
        FakePop3Server server("+OK\r\n", mailboxResponder(box));
        Lines flags = c.flags;
        flags.push_back("--max-time=" + std::to_string(kMaxTime));
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = run(server, flags);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        if (c.exitStatus == 0) {
            // Within its own --max-time, or it would have said so and ended with 2: a walk of
            // two billion verdicts, or a counter that wraps, never gets there.
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_LT(took, endsWithin(kMaxTime));
            EXPECT_EQ(result.err, "Gave up on " + server.address() +
                                      ": the whole run is limited to " + std::to_string(kMaxTime) +
                                      " seconds\n");
        }
        EXPECT_EQ(box->quit, c.exitStatus == 0);
        EXPECT_EQ(box->removed, c.removed);
    }
}

// The run's end is checked between messages, not only while the server is awaited: a walk settled
// by sizes alone asks the server nothing, and when it is held up (here by a reader of its output
// that stalls past --max-time) it ends at the next message as a run out of time ends while
// waiting, instead of going on through every message.
TEST(LargerThan, AWalkWithoutServerWaitsStillEndsWithTheRun) {
    constexpr int kListed = 20000; // some 1 MB of verbose lines: far more than a pipe holds
    std::string listing = "+OK\r\n";
    for (int n = 1; n <= kListed; ++n)
        listing += std::to_string(n) + " 5000\r\n";
    listing += ".\r\n";
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "one command at a time");
        auto box = std::make_shared<FakeMailbox>();
        box->pipelining = pipelining;
        box->overrides["STAT"] = "+OK " + std::to_string(kListed) + " 100000000\r\n";
        box->overrides["LIST"] = listing;
        FakePop3Server server("+OK\r\n", mailboxResponder(box));
        // Nothing of its standard output is read until its run's time is up, by a second: the
        // lines of the long walk fill the pipe and the program waits there while its time runs
        // on, as behind a slow reader. The wait is the program's own limit; the machine's speed
        // only makes the walk reach the pipe's end later within it.
        constexpr int kMaxTime = 3;
        const RunResult result = runMailbroom(
            {"-v", "-s", "--larger-than=1k", "--max-time=" + std::to_string(kMaxTime),
             server.address(), "alice", "secret"},
            {}, [](pid_t) { std::this_thread::sleep_for(std::chrono::seconds(kMaxTime + 1)); });
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err, "Gave up on " + server.address() + ": the whole run is limited to " +
                                  std::to_string(kMaxTime) + " seconds\n");
        EXPECT_NE(result.out.find("Filter result for msg 1: delete\n"), std::string::npos);
        EXPECT_EQ(result.out.find("Filter result for msg " + std::to_string(kListed) + ":"),
                  std::string::npos)
            << "the walk went on to its last message";
        EXPECT_FALSE(box->quit);
    }
}

// A server's heads can hold the run no longer than --max-time, and make the program hold no more
// than a line of each, whatever the rules and however the heads are folded. No message is
// selected in either case: a DELE would be a fault.
TEST(Match, AHostileHeadIsBoundedInTimeAndMemory) {
    std::string nearMisses; // each takes the rule to its limit of steps, and fails
    for (int i = 0; i < 1400; ++i)
        nearMisses += "Subject: " + std::string(24, 'a') + "!\r\n";
    const std::string catastrophic = "--match=^Subject: (\\w+\\s?)+$";
    struct Case {
        const char* what;
        std::string fields; // the header of each message
        int messages;
        Lines flags;
        int exitStatus; // 2: the run's time ran out, without QUIT
        long growthKb;  // the most the peak resident set may grow while the head is judged; 0: any
    };
    const Case cases[] = {
        // 1,400 lines of a rule backtracking to its limit took 23 s past --max-time=5; it now
        // ends at --max-time, one message at a time...
        {"backtracking rule, one message at a time",
         nearMisses,
         3,
         {"--no-pipelining", catastrophic, "--max-time=2", "--timeout=2"},
         2,
         0},
        // ... and in the pipelined walk.
        {"backtracking rule, pipelined",
         nearMisses,
         3,
         {"--jobs=2", catastrophic, "--max-time=2"},
         2,
         0},
        // Eight million continuation lines of one field: each added a byte to it past its bound,
        // some 16 MB in all here (465 MB for 300 million). The run goes on to QUIT.
        {"millions of continuation lines",
         "Subject: folded\r\n" + FakePop3Server::repeated(" \r\n", 8'000'000),
         1,
         {"--match=^Subject: never$"},
         0,
         4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto box = std::make_shared<FakeMailbox>();
        box->pipelining = true;
        for (int i = 0; i < c.messages; ++i)
            box->messages.push_back(head(c.fields));
        // The peak resident set when the head is asked for, and when the run has judged it.
        std::atomic<pid_t> pid{0};
        long atTop = -1, atQuit = -1;
        const auto serve = mailboxResponder(box);
        FakePop3Server server("+OK\r\n", [&](const std::string& line) {
            if (line.rfind("TOP 1 ", 0) == 0)
                atTop = procStatusKilobytes(pid, "VmHWM");
            if (line == "QUIT")
                atQuit = procStatusKilobytes(pid, "VmHWM");
            return serve(line);
        });
        RunOptions options;
        options.timeoutSeconds = 20;
        // Under AddressSanitizer freed memory would wait in a quarantine and look like growth.
        options.env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        Lines args = c.flags;
        args.insert(args.begin(), "-d");
        args.insert(args.end(), {server.address(), "alice", "secret"});
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = runMailbroom(args, options, [&](pid_t started) { pid = started; });
        const auto took = std::chrono::steady_clock::now() - start;
        const Lines received = server.received();

        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        EXPECT_TRUE(box->removed.empty());
        for (const std::string& line : received)
            EXPECT_NE(line.rfind("DELE", 0), 0u) << line;
        if (c.exitStatus == 2) {
            EXPECT_NE(result.err.find("Gave up on " + server.address() +
                                      ": the whole run is limited to 2 seconds\n"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(std::count(received.begin(), received.end(), "QUIT"), 0);
            // The run ends at --max-time, a line later at most: far sooner than the 23 s past
            // it that judging every line took, and the runner's limit.
            EXPECT_LT(took, endsWithin(2));
        }
        if (c.growthKb > 0) {
            ASSERT_GT(atTop, 0);
            ASSERT_GT(atQuit, 0);
            EXPECT_LT(atQuit - atTop, c.growthKb)
                << "peak " << atTop << " kB before the head, " << atQuit << " kB after it";
        }
    }
}
