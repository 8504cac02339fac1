// The filtered walk, end to end: what each filter run receives, what gets deleted, and how the walk
// survives filters and servers that misbehave.
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// A walk asks the server's capabilities before the login; this server does not pipeline, so the
// login's commands go one at a time.
const Lines kLogin = {"CAPA", "USER alice", "PASS secret", "STAT"};

Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A folder for the filter runs to leave their input in, removed afterwards.
class FilterTest : public testing::Test {
  protected:
    // A filter command that stores its standard input in the next numbered file, then exits
    // with `status`.
    std::string recordingFilter(int status = 1) const {
        return "f=" + dir + "/in.$(ls " + dir + " | wc -l); cat > $f; exit " +
               std::to_string(status);
    }

    // What the i-th filter run (from 0) received.
    std::string recorded(int i) const {
        std::ifstream file(dir + "/in." + std::to_string(i), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    int runs() const { return static_cast<int>(std::distance(fs::directory_iterator(dir), {})); }

    RunResult run(FakePop3Server& server, Lines flags) {
        flags.insert(flags.end(), {server.address(), "alice", "secret"});
        return runMailbroom(flags);
    }

    ScratchDir scratch{"filter"};
    const std::string& dir = scratch.path();
};

} // namespace

TEST_F(FilterTest, FeedsEachFilterTheTopReplyWithoutItsTerminator) {
    const std::string stuffed = "Subject: dots\r\n\r\n.leading dot\r\nsecond\r\nthird\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("one", 5), stuffed}));
    const RunResult result = run(server, {"-s", "-t2", "-e" + recordingFilter()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Filtering 2 messages in mailbox: " + recordingFilter() + "\n");
    ASSERT_EQ(runs(), 2);
    EXPECT_EQ(recorded(0), "+OK\r\nFrom: sender@example.org\r\nTo: alice@example.org\r\n"
                           "Subject: one\r\n\r\nBody line 1\r\nBody line 2\r\n");
    EXPECT_EQ(recorded(1), "+OK\r\nSubject: dots\r\n\r\n..leading dot\r\nsecond\r\n");
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 2", "TOP 2 2", "QUIT"}));
}

TEST_F(FilterTest, DeletesExactlyTheMessagesTheFilterSelects) {
    FakePop3Server server(
        "+OK\r\n", mailboxResponder({sampleMessage("hello"), sampleMessage("[SPAM] pills"),
                                     sampleMessage("report"), sampleMessage("[SPAM] watches")}));
    const RunResult result = run(server, {"-d", "-eLC_ALL=C grep -q '^Subject: \\[SPAM\\]'"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 0", "TOP 2 0", "DELE 2", "TOP 3 0",
                                                 "TOP 4 0", "DELE 4", "QUIT"}));
}

TEST_F(FilterTest, DryRunNamesWhatWouldGoAndDeletesNothing) {
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a"), sampleMessage("b")}));
    const RunResult result = run(server, {"-v", "-s", "-egrep -q 'Subject: b'"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "127.0.0.1 = 127.0.0.1\nBanner: +OK\r\nStatus: +OK 2 204\r\n"
                          "Filtering 2 messages in mailbox: grep -q 'Subject: b'\n"
                          "Filter result for msg 1: keep\n"
                          "Filter result for msg 2: delete\n"
                          "deleting msg #2\n");
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 0", "TOP 2 0", "QUIT"}));
}

TEST_F(FilterTest, EchoesCommandsAtTwoAndRepliesAtThree) {
    FakePop3Server server("+OK\r\n", mailboxResponder({"Subject: x\r\n\r\nbody\r\n"}));
    const RunResult twice = run(server, {"-v", "-v", "-s", "-t1", "-ecat >/dev/null"});
    EXPECT_EQ(twice.out.substr(twice.out.find("Filtering")),
              "Filtering 1 messages in mailbox: cat >/dev/null\n"
              "Sent command: TOP 1 1\r\n"
              "Filter result for msg 1: delete\n"
              "deleting msg #1\n");

    FakePop3Server again("+OK\r\n", mailboxResponder({"Subject: x\r\n\r\nbody\r\n"}));
    const RunResult thrice = run(again, {"-v", "-v", "-v", "-s", "-t1", "-ecat >/dev/null"});
    EXPECT_EQ(thrice.out.substr(thrice.out.find("Filtering")),
              "Filtering 1 messages in mailbox: cat >/dev/null\n"
              "Sent command: TOP 1 1\r\n"
              "Received response: +OK\r\n"
              "Received response: Subject: x\r\n"
              "Received response: \r\n"
              "Received response: body\r\n"
              "Received response: .\r\n"
              "Filter result for msg 1: delete\n"
              "deleting msg #1\n");
}

TEST_F(FilterTest, NeverDeletesAMessageWhoseTopWasRefused) {
    // The server has no TOP for message 1: the filter (which would say delete) never sees it.
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a"), sampleMessage("b")},
                                                      {{"TOP 1 0", "-ERR no such command\r\n"}}));
    const RunResult result = run(server, {"-v", "-d", "-e" + recordingFilter(0)});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Filter result for msg 1: error\n"), std::string::npos);
    EXPECT_NE(result.out.find("Filter result for msg 2: delete\n"), std::string::npos);
    EXPECT_EQ(recorded(0), "");
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 0", "TOP 2 0", "DELE 2", "QUIT"}));
}

TEST_F(FilterTest, SurvivesAFilterThatReadsNothing) {
    // A head far larger than any pipe buffer, and a filter that exits at once: the writes fail,
    // but the program lives on and the rest of each reply is drained.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'x') + "\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder({big + "\r\n", big + "\r\n"}));
    const RunResult result = run(server, {"-v", "-d", "-eexit 0"});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(server.received().back(), "QUIT");
}

TEST_F(FilterTest, PassesLinesLongerThanTheBufferWhole) {
    const std::string longLine = "X-Long: " + std::string(70000, 'a') + "\r\n";
    // A line cut exactly where ".\r\n" follows: that piece is data, not the end of the reply.
    const std::string cutBeforeDot = std::string(64998, 'b') + ".\r\n";
    FakePop3Server server(
        "+OK\r\n", mailboxResponder({longLine + "\r\n", "Subject: y\r\n" + cutBeforeDot + "\r\n"}));
    const RunResult result = run(server, {"-s", "-e" + recordingFilter()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(recorded(0), "+OK\r\n" + longLine + "\r\n");
    EXPECT_EQ(recorded(1), "+OK\r\nSubject: y\r\n" + cutBeforeDot + "\r\n");
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 0", "TOP 2 0", "QUIT"}));
}

TEST_F(FilterTest, PassesNulBytesExactly) {
    // A NUL must neither end a line early (so that "X: spam" would join "Subject: ham") nor make
    // the message unjudgeable: the filter gets the bytes as the server sent them.
    const std::string head = std::string("Subject: ham\0\r\nX: spam\r\n", 25) +
                             std::string("\0starts with NUL\r\n", 19) + "\r\n";
    FakePop3Server server("+OK\r\n", mailboxResponder({head, sampleMessage("b")}));
    const RunResult result = run(server, {"-v", "-d", "-e" + recordingFilter(0)});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(recorded(0), "+OK\r\n" + head);
    EXPECT_NE(result.out.find("Filter result for msg 1: delete\n"), std::string::npos);
    EXPECT_EQ(server.received(),
              concat(kLogin, {"TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2", "QUIT"}));
}

TEST_F(FilterTest, ARefusedDeleteEndsTheWalk) {
    FakePop3Server server(
        "+OK\r\n", mailboxResponder({sampleMessage("a"), sampleMessage("b"), sampleMessage("c")},
                                    {{"DELE 2", "-ERR locked\r\n"}}));
    const RunResult result = run(server, {"-d", "-ecat >/dev/null"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Filtering 3 messages in mailbox: cat >/dev/null\n"
                          "Error deleting msg #2: -ERR locked\r\n");
    EXPECT_EQ(server.received(),
              concat(kLogin, {"TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2", "QUIT"}));
}

TEST_F(FilterTest, AFilterThatCannotBeRunEndsTheWalkWithStatus5) {
    struct Case {
        const char* name;
        std::string filter;
        Lines flags;
        std::string reason;
    };
    const Case cases[] = {
        {"not found", "grpe -q x", {}, "the command was not found (exit status 127)"},
        {"not found, parallel filters",
         "grpe -q x",
         {"--jobs=3"},
         "the command was not found (exit status 127)"},
        {"not executable",
         dir + "/plain-file",
         {},
         "the command was found but could not be executed (exit status 126)"},
    };
    std::ofstream(dir + "/plain-file") << "not a program\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a"), sampleMessage("b"),
                                                           sampleMessage("c")}));
        Lines flags = c.flags;
        flags.insert(flags.end(), {"-v", "-d", "-e" + c.filter});
        const RunResult result = run(server, flags);
        EXPECT_EQ(result.exitStatus, 5);
        EXPECT_NE(result.out.find("Filter result for msg 1: error\n"), std::string::npos);
        EXPECT_EQ(result.out.find("msg 2"), std::string::npos) << result.out;
        // Said once by us (and once by the shell in its own words), not once per message.
        const std::string ours = "Could not run the filter command " + c.filter + ": " + c.reason +
                                 "; no more messages are judged or deleted\n";
        EXPECT_NE(result.err.find(ours), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(ours), result.err.rfind(ours));
        const Lines received = server.received();
        EXPECT_EQ(std::count_if(received.begin(), received.end(),
                                [](const std::string& line) { return line.rfind("DELE", 0) == 0; }),
                  0);
        EXPECT_EQ(received.back(), "QUIT");
    }
}

TEST_F(FilterTest, DeletionsAcceptedBeforeAFilterFailedStand) {
    // The filter deletes until it meets message 3, where it exits as the shell does for a
    // command it cannot find: 1 and 2 stay deleted, and the walk ends at 3.
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a"), sampleMessage("b"),
                                                       sampleMessage("c"), sampleMessage("d")}));
    const RunResult result = run(server, {"-d", "-egrep -q 'Subject: c' && exit 127; exit 0"});
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(server.received(),
              concat(kLogin, {"TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2", "TOP 3 0", "QUIT"}));
}

TEST_F(FilterTest, ALostConnectionMidReplyDeletesNothing) {
    // The reply to TOP 2 breaks off after its header line.
    FakePop3Server server("+OK\r\n", [](const std::string& line) -> std::optional<std::string> {
        if (line == "CAPA")
            return "-ERR unknown command\r\n";
        if (line == "STAT")
            return "+OK 3 300\r\n";
        if (line == "TOP 1 0")
            return "+OK\r\nSubject: a\r\n.\r\n";
        if (line == "TOP 2 0")
            return std::nullopt;
        return "+OK\r\n";
    });
    const RunResult result = run(server, {"-d", "-ecat >/dev/null"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, "Lost the connection to " + server.address() + "\n");
    EXPECT_EQ(server.received(), concat(kLogin, {"TOP 1 0", "DELE 1", "TOP 2 0"}));
}

TEST_F(FilterTest, FiltersNeverInheritTheConnection) {
    // The filter lists where its open descriptors lead: none may be a socket.
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a")}));
    const RunResult result = run(server, {"-s", "-els -l /proc/self/fd/ >" + dir + "/fds; exit 1"});
    EXPECT_EQ(result.exitStatus, 0);
    std::ifstream file(dir + "/fds");
    const std::string fds(std::istreambuf_iterator<char>(file), {});
    EXPECT_NE(fds.find("pipe:"), std::string::npos) << fds; // the listing did work
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(FilterTest, AFilterThatDecidesEarlyIsHeardOnHeadsUpTo64KiB) {
    // grep -q exits at its first match, long before the end of these 40 KB heads. The head must
    // still reach it whole, so that its verdict, not a failed write, decides.
    std::string filler;
    for (int i = 0; i < 800; ++i)
        filler += "Received: from relay" + std::to_string(i) + ".example.org by mx\r\n";
    std::vector<std::string> messages(20, "Subject: junk\r\n" + filler + "\r\n");
    FakePop3Server server("+OK\r\n", mailboxResponder(messages));
    const RunResult result = run(server, {"-d", "-egrep -q '^Subject: junk'"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    int deletions = 0;
    for (const auto& line : server.received())
        deletions += line.rfind("DELE ", 0) == 0;
    EXPECT_EQ(deletions, 20);
}

// Filters that decide without reading their input. Whether such a filter has already exited when
// its head reaches the pipe is a matter of timing; the verdict must never be. Each filter gets
// one verdict for every message of every run: in a dry run, one command at a time, pipelined and
// with parallel filters.
TEST(FilterVerdict, DependsOnTheExitStatusAloneNeverOnTiming) {
    struct Case {
        const char* filter;
        bool deletes;
    };
    const Case cases[] = {
        {"true", true},        // exits at once with 0, started without a shell
        {"exit 0", true},      // the same through the shell
        {"sleep 0.01", true},  // exits with 0 a little later
        {"exit 1", false},     // exits at once, keeping
        {"kill -9 $$", false}, // killed by a signal
    };
    const std::vector<Lines> modes = {
        {"-v", "-s"}, {"-d", "--no-pipelining"}, {"-d"}, {"-d", "--jobs=3"}};
    // Enough for the walk to pipeline. A verdict that went by the timing shows within one run: a
    // filter that exits at once has already exited when its head reaches the pipe for most of the
    // 60 messages (a broken EPIPE path fails every such case and mode at once), so each runs once.
    constexpr int kMessages = 60;
    for (const Case& c : cases) {
        for (const Lines& mode : modes) {
            auto box = std::make_shared<FakeMailbox>();
            box->messages.assign(kMessages, sampleMessage("x"));
            box->pipelining = true;
            FakePop3Server server("+OK\r\n", mailboxResponder(box));
            Lines args = mode;
            args.insert(args.end(),
                        {std::string("-e") + c.filter, server.address(), "alice", "pw"});
            const RunResult result = runMailbroom(args);
            server.received();
            SCOPED_TRACE(std::string(c.filter) + " " + testing::PrintToString(mode));
            ASSERT_EQ(result.exitStatus, 0) << result.err;
            size_t selected = box->removed.size();
            if (mode.front() == "-v")
                for (size_t at = 0;
                     (at = result.out.find("deleting msg #", at)) != std::string::npos; ++at)
                    ++selected;
            ASSERT_EQ(selected, c.deletes ? kMessages : 0u);
        }
    }
}
