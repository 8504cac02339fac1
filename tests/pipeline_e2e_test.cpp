// Pipelined walks and parallel filters must end exactly like the one-command-at-a-time walk: the
// same output, line for line, and the same messages deleted. Each case runs the sequential walk
// and the fast one against the same fake mailbox and compares.
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

using Lines = std::vector<std::string>;

namespace {

constexpr int kMessages = 200;

// Every third message is spam.
std::shared_ptr<FakeMailbox> mailbox(int count = kMessages) {
    auto box = std::make_shared<FakeMailbox>();
    for (int i = 1; i <= count; ++i)
        box->messages.push_back(sampleMessage(i % 3 == 0 ? "[SPAM] offer" : "hello", 1));
    box->pipelining = true;
    return box;
}

const std::string kSpamFilter = "-egrep -q '^Subject: \\[SPAM\\]'";
// The same rule, judged in-process.
const std::string kSpamMatch = "--match=^Subject: \\[SPAM\\]";

struct WalkRun {
    RunResult result;
    std::shared_ptr<FakeMailbox> box;
    Lines received;
    int mostInFlight = 0;
};

WalkRun runAgainst(std::shared_ptr<FakeMailbox> box, Lines flags) {
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    flags.insert(flags.end(), {server.address(), "alice", "secret"});
    WalkRun run{runMailbroom(flags), box, {}, 0};
    run.received = server.received();
    run.mostInFlight = server.mostCommandsInFlight();
    return run;
}

std::set<int> range(int from, int to, int step = 1) {
    std::set<int> numbers;
    for (int i = from; i <= to; i += step)
        numbers.insert(i);
    return numbers;
}

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// A walk and the knobs of its mailbox; the fast runs must match the sequential one exactly.
struct EquivalenceCase {
    const char* name;
    Lines flags;
    std::function<void(FakeMailbox&)> setUp;
    std::set<int> removed; // what both runs must have deleted
    int exitStatus = 0;    // how both runs must end
};

void PrintTo(const EquivalenceCase& c, std::ostream* os) {
    *os << c.name;
}

class PipelinedWalk : public testing::TestWithParam<EquivalenceCase> {};

TEST_P(PipelinedWalk, MatchesTheSequentialWalk) {
    const EquivalenceCase& c = GetParam();
    auto prepared = [&c] {
        auto box = mailbox();
        if (c.setUp)
            c.setUp(*box);
        return box;
    };
    Lines sequentialFlags = c.flags;
    sequentialFlags.push_back("--no-pipelining");
    const WalkRun sequential = runAgainst(prepared(), sequentialFlags);
    ASSERT_EQ(sequential.result.exitStatus, c.exitStatus) << sequential.result.err;
    EXPECT_EQ(sequential.box->removed, c.removed);
    EXPECT_EQ(sequential.mostInFlight, 1);

    for (const Lines& extra : {Lines{}, Lines{"--jobs=3"}}) {
        Lines flags = c.flags;
        flags.insert(flags.end(), extra.begin(), extra.end());
        const WalkRun fast = runAgainst(prepared(), flags);
        SCOPED_TRACE(testing::PrintToString(flags));
        EXPECT_EQ(fast.result.exitStatus, c.exitStatus) << fast.result.err;
        EXPECT_EQ(fast.result.out, sequential.result.out);
        EXPECT_EQ(fast.result.err, sequential.result.err);
        EXPECT_EQ(fast.box->removed, c.removed);
        EXPECT_GT(fast.mostInFlight, 1); // it did pipeline
    }
}

const EquivalenceCase kEquivalenceCases[] = {
    {"DeleteAll", {"-v", "-d"}, nullptr, range(1, kMessages)},
    // DELE 120 refused: 1 to 119 stay deleted; pipelined DELEs beyond it are taken back.
    {"DeleteAllRefusedInTheMiddle",
     {"-v", "-d"},
     [](FakeMailbox& box) { box.refuseDele[120] = 1; },
     range(1, 119)},
    {"FilteredDelete", {"-v", "-d", kSpamFilter}, nullptr, range(3, kMessages, 3)},
    {"FilteredDeleteRefusedInTheMiddle",
     {"-v", "-d", "-t1", kSpamFilter},
     [](FakeMailbox& box) { box.refuseDele[99] = 1; },
     range(3, 96, 3)},
    {"FilteredDryRun", {"-v", "-s", kSpamFilter}, nullptr, {}},
    {"FilteredDeleteWithRefusedTops",
     {"-v", "-d", kSpamFilter},
     [](FakeMailbox& box) {
         box.overrides["TOP 9 0"] = "-ERR gone\r\n";
         box.overrides["TOP 10 0"] = "-ERR gone\r\n";
     },
     [] {
         auto spam = range(3, kMessages, 3);
         spam.erase(9); // never seen by the filter, so kept
         return spam;
     }()},
    {"MatchDelete", {"-v", "-d", kSpamMatch}, nullptr, range(3, kMessages, 3)},
    // DELE 99 refused in a match walk: the sequential outcome, later DELEs taken back.
    {"MatchDeleteRefusedInTheMiddle",
     {"-v", "-d", "-t1", kSpamMatch},
     [](FakeMailbox& box) { box.refuseDele[99] = 1; },
     range(3, 96, 3)},
    {"MatchDryRunWithRefusedTops",
     {"-v", "-v", "-v", "-s", kSpamMatch},
     [](FakeMailbox& box) { box.overrides["TOP 9 0"] = "-ERR gone\r\n"; },
     {}},
    // The spam messages are 87 bytes, the others 80: selected by LIST alone, in message order
    // with the TOPs that --match still needs for the small ones.
    {"LargerThan", {"-v", "-d", "--larger-than=80"}, nullptr, range(3, kMessages, 3)},
    {"LargerThanOrMatch",
     {"-v", "-d", "--larger-than=80", "--match=^Subject: hello"},
     [](FakeMailbox& box) { box.refuseDele[100] = 1; },
     range(1, 99)},
    {"SlowCapa", {"-d"}, [](FakeMailbox& box) { box.capaDelayMs = 300; }, range(1, kMessages)},
    // Every reply's status line is longer than any buffer, and TOP 10 is refused at length: each
    // is read to its very end (CAPA, TOP, DELE, RSET and QUIT alike), or every later reply would
    // be taken for the one before it.
    {"LongRepliesFilteredDelete",
     {"-v", "-d", "-t1", kSpamFilter},
     [](FakeMailbox& box) {
         box.statusPadding = " " + std::string(70000, 'x');
         box.overrides["TOP 9 1"] = "-ERR " + std::string(70000, 'y') + "\r\n";
         box.refuseDele[99] = 1;
     },
     [] {
         auto spam = range(3, 96, 3);
         spam.erase(9);
         return spam;
     }()},
    {"LongRepliesDeleteAllRefusedInTheMiddle",
     {"-v", "-d"},
     [](FakeMailbox& box) {
         box.statusPadding = " " + std::string(70000, 'x');
         box.refuseDele[120] = 1;
     },
     range(1, 119)},
    // The filter cannot be run on message 100 (the shell's 127): the walk ends there, as after a
    // refused DELE; what was selected before it stands, nothing after it is judged.
    {"FilterThatCannotRunEndsTheWalk",
     {"-v", "-d",
      "-ecase $(cat) in *'Subject: stop'*) exit 127 ;; *'Subject: [SPAM]'*) exit 0 ;; esac; exit "
      "1"},
     [](FakeMailbox& box) { box.messages[99] = sampleMessage("stop", 1); },
     range(3, 99, 3),
     5},
};

INSTANTIATE_TEST_SUITE_P(Table, PipelinedWalk, testing::ValuesIn(kEquivalenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipelinedWalk, TakesBackLaterDeletionsWithRsetAndReplay) {
    auto box = mailbox();
    box->refuseDele[120] = 1;
    const WalkRun run = runAgainst(box, {"-d"});
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_TRUE(contains(run.received, "RSET"));
    EXPECT_EQ(box->deleAttempts[119], 2); // replayed after RSET
    EXPECT_EQ(box->removed, range(1, 119));
}

TEST(PipelinedWalk, DeletesNothingWhenTheUndoIsRefused) {
    struct Case {
        const char* name;
        std::function<void(FakeMailbox&)> setUp;
        std::string err;
    };
    const Case cases[] = {
        {"refused RSET", [](FakeMailbox& box) { box.refuseRset = true; },
         "The server refused RSET: -ERR not now\r\nClosing without QUIT, so nothing is deleted\n"},
        {"refused replay", [](FakeMailbox& box) { box.refuseDele[50] = 2; },
         "The server refused to delete msg #50 again: -ERR cannot delete that one\r\nClosing "
         "without QUIT, so nothing is deleted\n"},
    };
    for (const Case& c : cases) {
        auto box = mailbox();
        box->refuseDele[120] = 1;
        c.setUp(*box);
        const WalkRun run = runAgainst(box, {"-d"});
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.result.exitStatus, 4);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_FALSE(box->quit);
        EXPECT_TRUE(box->removed.empty());
    }
}

TEST(PipelinedWalk, ALostConnectionMidWindowDeletesNothing) {
    for (const Lines& flags :
         {Lines{"-d"}, Lines{"-d", kSpamFilter, "--jobs=2"}, Lines{"-d", kSpamMatch}}) {
        auto box = mailbox();
        box->closeAfter = "DELE 150";
        const WalkRun run = runAgainst(box, flags);
        EXPECT_EQ(run.result.exitStatus, 2);
        EXPECT_NE(run.result.err.find("Lost the connection"), std::string::npos);
        EXPECT_FALSE(box->quit);
    }
}

TEST(PipelinedWalk, KeepsToOneCommandAtATimeWhereItMust) {
    struct Case {
        const char* name;
        int messages;
        bool pipelining;
        Lines flags;
        bool sendsCapa;
    };
    const Case cases[] = {
        {"a short walk on a server without PIPELINING", 50, false, {"-d"}, true},
        {"a server without PIPELINING", 200, false, {"-d"}, true},
        {"parallel filters on such a server", 200, false, {"-d", kSpamFilter, "--jobs=3"}, true},
        {"--no-pipelining asks nothing", 200, true, {"-d", "--no-pipelining"}, false},
    };
    for (const Case& c : cases) {
        auto box = mailbox(c.messages);
        box->pipelining = c.pipelining;
        const WalkRun run = runAgainst(box, c.flags);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
        EXPECT_EQ(run.mostInFlight, 1);
        EXPECT_EQ(contains(run.received, "CAPA"), c.sendsCapa);
        EXPECT_FALSE(box->removed.empty());
    }
}

namespace {

// The lines of `text` that do (`echo`) or do not belong to the echo of the conversation.
Lines linesOf(const std::string& text, bool echo) {
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end + 1 - start);
        const bool isEcho =
            line.rfind("Sent command: ", 0) == 0 || line.rfind("Received response: ", 0) == 0;
        if (isEcho == echo)
            lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST(PipelinedWalk, EchoesHeadsAsTheyComeAtTheHighestVerbosity) {
    // At -vvv the heads are echoed as they arrive instead of being held for every message of the
    // window until it is settled: the per-message lines keep the sequential order, and the echo
    // of each message keeps its own order, but the two may interleave differently.
    const Lines flags = {"-v", "-v", "-v", "-d", kSpamFilter};
    Lines sequentialFlags = flags;
    sequentialFlags.push_back("--no-pipelining");
    const WalkRun sequential = runAgainst(mailbox(), sequentialFlags);
    const WalkRun fast = runAgainst(mailbox(), flags);
    ASSERT_EQ(sequential.result.exitStatus, 0) << sequential.result.err;
    EXPECT_EQ(fast.result.exitStatus, 0) << fast.result.err;
    EXPECT_GT(fast.mostInFlight, 1);
    EXPECT_EQ(linesOf(fast.result.out, false), linesOf(sequential.result.out, false));
    EXPECT_EQ(linesOf(fast.result.out, true), linesOf(sequential.result.out, true));
    EXPECT_EQ(fast.box->removed, range(3, kMessages, 3));
}
