// The guards that keep mail (--keep-newest) and the quota (--keep-under), end to end against the
// scripted fake server: which messages they leave, what they ask the server (no TOP unless a rule
// reads heads), and that a dry run names exactly what the real run deletes.
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

using Lines = std::vector<std::string>;

namespace {

RunResult run(FakePop3Server& server, Lines flags) {
    flags.insert(flags.end(), {server.address(), "alice", "secret"});
    return runMailbroom(flags);
}

// A message of about `kib` KiB with `subject`.
std::string messageOf(const std::string& subject, int kib) {
    return sampleMessage(subject, kib * 1024 / 16);
}

// Six messages: 1 to 6 KiB in turn, subjects "m1" to "m6".
std::vector<std::string> sixMessages() {
    std::vector<std::string> messages;
    for (int n = 1; n <= 6; ++n)
        messages.push_back(messageOf("m" + std::to_string(n), n));
    return messages;
}

struct KeepCase {
    const char* name;
    Lines flags;
    std::set<int> removed;
    Lines received; // after the login
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

class Keep : public testing::TestWithParam<KeepCase> {};

// Each case runs for real and as a dry run (-s): the dry run's "deleting" lines name exactly the
// messages the real run removed, and it deletes nothing.
TEST_P(Keep, LeavesWhatTheGuardsKeepAndTheDryRunAgrees) {
    const KeepCase& c = GetParam();
    auto box = std::make_shared<FakeMailbox>();
    box->messages = sixMessages();
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    Lines flags = c.flags;
    flags.insert(flags.begin(), {"-d", "-v"});
    const RunResult result = run(server, flags);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(box->removed, c.removed);
    const Lines received = server.receivedAfterCapa();
    EXPECT_EQ(Lines(received.begin() + 3, received.end()), c.received);

    auto dryBox = std::make_shared<FakeMailbox>();
    dryBox->messages = sixMessages();
    FakePop3Server dryServer("+OK\r\n", mailboxResponder(dryBox));
    Lines dryFlags = c.flags;
    dryFlags.insert(dryFlags.begin(), {"-s", "-v"});
    const RunResult dry = run(dryServer, dryFlags);
    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    EXPECT_TRUE(dryBox->removed.empty());
    std::set<int> named;
    for (size_t at = 0; (at = dry.out.find("deleting msg #", at)) != std::string::npos; ++at)
        named.insert(std::stoi(dry.out.substr(at + 14)));
    EXPECT_EQ(named, c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Keep,
    testing::Values(
        // The guard alone deletes all but the newest: the highest numbers LIST names.
        KeepCase{"NewestAlone",
                 {"--keep-newest=2"},
                 {1, 2, 3, 4},
                 {"LIST", "DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"}},
        // A guard larger than the mailbox keeps everything.
        KeepCase{"NewestAboveTheCount", {"--keep-newest=10"}, {}, {"LIST", "QUIT"}},
        // The guard wins over a rule: messages 5 and 6 are large but among the newest three.
        KeepCase{
            "NewestGuardsARule", {"--keep-newest=3", "--larger-than=3k"}, {}, {"LIST", "QUIT"}},
        // The guard wins over a header rule, whose heads above the guard are not even read.
        KeepCase{"NewestGuardsAMatch",
                 {"--keep-newest=4", "--match=^Subject: m[1256]$"},
                 {1, 2},
                 {"LIST", "TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2", "QUIT"}},
        // The quota alone: 21 KiB and more in all; deleting 1 to 5 (15 KiB and more) leaves 6.
        KeepCase{"UnderAlone",
                 {"--keep-under=7k"},
                 {1, 2, 3, 4, 5},
                 {"LIST", "DELE 1", "DELE 2", "DELE 3", "DELE 4", "DELE 5", "QUIT"}},
        // The quota already met deletes nothing.
        KeepCase{"UnderMet", {"--keep-under=1M"}, {}, {"LIST", "QUIT"}},
        // The quota counts what the rules left: --larger-than takes 5 and 6 (11 KiB and
        // more); 1 to 4 hold some 10 KiB, so the quota takes the oldest, 1 to 3.
        KeepCase{"UnderAfterASizeRule",
                 {"--larger-than=4500", "--keep-under=5k"},
                 {1, 2, 3, 5, 6},
                 {"LIST", "DELE 1", "DELE 2", "DELE 3", "DELE 5", "DELE 6", "QUIT"}},
        // The quota after a header rule: the heads are judged first (6 selected), then the
        // oldest left are deleted until what stays fits: 1 to 4 (5 stays). One LIST, first.
        KeepCase{"UnderAfterAMatch",
                 {"--match=^Subject: m6$", "--keep-under=6k"},
                 {1, 2, 3, 4, 6},
                 {"LIST", "TOP 1 0", "TOP 2 0", "TOP 3 0", "TOP 4 0", "TOP 5 0", "TOP 6 0",
                  "DELE 6", "DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"}},
        // The guard keeps the newest two whatever the quota wants.
        KeepCase{"UnderGuardedByNewest",
                 {"--keep-newest=2", "--keep-under=1k"},
                 {1, 2, 3, 4},
                 {"LIST", "DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"}}),
    [](const testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

// The quota's walk after a header rule's walk, pipelined: a refused DELE there sends RSET, which
// takes back the first walk's deletions too; they are made again, so that what the run reported
// deleted is deleted, and nothing after the refusal is.
TEST(KeepUnder, ARefusedDeleInTheSecondWalkKeepsTheFirstWalksDeletions) {
    auto box = std::make_shared<FakeMailbox>();
    for (int n = 1; n <= 60; ++n)
        box->messages.push_back(messageOf("m" + std::to_string(n), 1));
    box->pipelining = true;
    box->refuseDele[3] = 1; // the quota's third deletion
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = run(server, {"-d", "--match=^Subject: m60$", "--keep-under=2k"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Error deleting msg #3"), std::string::npos) << result.out;
    EXPECT_EQ(box->removed, (std::set<int>{1, 2, 60}));
}

// A server whose STAT claims more messages than it holds: the newest are the highest numbers LIST
// names, so the five it holds keep their newest two whatever rule comes along, on a server that
// pipelines (LIST rides with STAT) and on one that does not. The disagreement is said.
TEST(KeepNewest, GoesByWhatLISTNamesWhenSTATClaimsMore) {
    const std::vector<Lines> flagSets = {
        {"--keep-newest=2"},
        {"--keep-newest=2", "--larger-than=0"},
        {"--keep-newest=2", "--match=^Subject: m"},
        {"--keep-newest=2", "--keep-under=1k"},
    };
    for (const Lines& rules : flagSets)
        for (const bool pipelining : {false, true}) {
            SCOPED_TRACE(rules.back() + (pipelining ? ", pipelined" : ""));
            auto box = std::make_shared<FakeMailbox>();
            box->messages = sixMessages();
            box->messages.pop_back();
            box->overrides["STAT"] = "+OK 7 5000\r\n";
            box->pipelining = pipelining;
            FakePop3Server server("+OK\r\n", mailboxResponder(box));
            Lines flags = rules;
            flags.insert(flags.begin(), {"-d", "-v"});
            const RunResult result = run(server, flags);
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(box->removed, (std::set<int>{1, 2, 3}));
            EXPECT_NE(result.err.find("STAT counts 7 messages but LIST names 5"), std::string::npos)
                << result.err;
            EXPECT_NE(result.out.find("keeps msgs #4 to #5\n"), std::string::npos) << result.out;
        }
}

// LIST sent with STAT is read to its end before QUIT when no walk reads it: a refused STAT, or an
// empty mailbox. QUIT's answer, a refusal here, is then QUIT's own: read in LIST's place it would
// have been LIST's "+OK".
TEST(KeepNewest, ALISTSentWithSTATIsReadBeforeQuit) {
    for (const char* stat : {"-ERR [IN-USE] locked\r\n", "+OK 0 0\r\n"}) {
        SCOPED_TRACE(stat);
        auto box = std::make_shared<FakeMailbox>();
        box->messages = sixMessages();
        box->pipelining = true;
        box->overrides["STAT"] = stat;
        box->overrides["QUIT"] = "-ERR not now\r\n";
        FakePop3Server server("+OK\r\n", mailboxResponder(box));
        const RunResult result = run(server, {"-d", "--keep-newest=2"});
        EXPECT_EQ(result.exitStatus, 4) << result.out << result.err;
        EXPECT_NE(result.out.find("QUIT failed: -ERR not now\r\n"), std::string::npos)
            << result.out;
        EXPECT_TRUE(box->removed.empty());
    }
}
