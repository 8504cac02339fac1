// The walk over a mailbox, driven here on a connection to the scripted server with no session
// around it: what goes on the wire, in which order, when one command is in flight at a time.
#include "base/message_runs.h"
#include "fake_pop3_server.h"
#include "judge/filter.h"
#include "net/socket.h"
#include "session/pipeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kMailbox = {sampleMessage("one"), sampleMessage("two")};

struct WalkCase {
    const char* name;
    const char* filter; // run through the shell for every message
    int jobs;
    WalkEnd end;
    std::vector<std::string> received; // what the server must receive, in this order
};

// Walks the two messages of kMailbox with `filter`, deleting what it selects, without pipelining.
void expectWalk(const WalkCase& walkCase) {
    SCOPED_TRACE(walkCase.name);
    FakePop3Server server("", mailboxResponder(kMailbox));
    Connection conn = getSocket("127.0.0.1", server.port(), 0, stderr);
    ASSERT_TRUE(conn.isOpen());
    const std::string command = walkCase.filter;
    Selection selection;
    selection.command = &command;
    const MessageRuns messages = MessageRuns::upTo(static_cast<int>(kMailbox.size()));
    WalkPlan plan;
    plan.messages = &messages;
    plan.deleteMessages = true;
    plan.selection = selection;
    plan.jobs = walkCase.jobs;
    std::FILE* nowhere = std::fopen("/dev/null", "w");
    ASSERT_NE(nowhere, nullptr);
    EXPECT_EQ(runWalk(conn, plan, nowhere), walkCase.end);
    std::fclose(nowhere);
    closeSocket(conn);
    EXPECT_EQ(server.received(), walkCase.received);
    EXPECT_LE(server.mostCommandsInFlight(), 1);
}

} // namespace

TEST(OneCommandAtATime, JudgesAndDeletesEachMessageBeforeAskingForTheNext) {
    const WalkCase cases[] = {
        // Each message's DELE goes out before the next message's TOP, not after it.
        {"selected", "true", 1, WalkEnd::Finished, {"TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2"}},
        // Kept messages: only their heads are asked for.
        {"kept", "false", 1, WalkEnd::Finished, {"TOP 1 0", "TOP 2 0"}},
        // A filter the shell cannot find: the walk ends at the first message, before the second
        // message's head is asked for.
        {"not found", "/nonexistent/filter", 1, WalkEnd::FilterNotRun, {"TOP 1 0"}},
        // Parallel filters without pipelining still send one command at a time; the TOPs may go
        // ahead of the DELEs then, but every DELE is for a message whose filter selected it.
        {"two jobs", "true", 2, WalkEnd::Finished, {"TOP 1 0", "TOP 2 0", "DELE 1", "DELE 2"}},
    };
    initAPI(); // SIGPIPE ignored, as in the program
    for (const WalkCase& walkCase : cases)
        expectWalk(walkCase);
}

// The walk prints on the stream its plan names, never on standard output by name, and in message
// order whether the messages are judged one at a time or by filters running side by side.
TEST(WalkOutput, GoesToTheStreamTheWalkIsGivenInMessageOrder) {
    const std::string kExpected = "Sent command: TOP 1 0\r\n"
                                  "Filter result for msg 1: delete\n"
                                  "deleting msg #1\n"
                                  "Sent command: TOP 2 0\r\n"
                                  "Filter result for msg 2: keep\n";
    initAPI(); // SIGPIPE ignored, as in the program
    struct Case {
        int jobs;
        std::vector<std::string> received;
    };
    const Case cases[] = {
        {1, {"TOP 1 0", "DELE 1", "TOP 2 0"}},
        // Both filters run before the first verdict is taken: the TOPs go ahead of the DELE.
        {2, {"TOP 1 0", "TOP 2 0", "DELE 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs");
        FakePop3Server server("", mailboxResponder(kMailbox));
        Connection conn = getSocket("127.0.0.1", server.port(), 0, stderr);
        ASSERT_TRUE(conn.isOpen());
        const std::string command = "grep -q '^Subject: one'";
        const MessageRuns messages = MessageRuns::upTo(static_cast<int>(kMailbox.size()));
        WalkPlan plan;
        plan.messages = &messages;
        plan.deleteMessages = true;
        plan.selection.command = &command;
        plan.verbose = 2;
        plan.jobs = c.jobs;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        plan.out = out;
        EXPECT_EQ(runWalk(conn, plan, stderr), WalkEnd::Finished);
        closeSocket(conn);
        std::rewind(out);
        std::string printed;
        for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
            printed += static_cast<char>(c);
        std::fclose(out);
        EXPECT_EQ(printed, kExpected);
        EXPECT_EQ(server.received(), c.received);
    }
}
