// The built program against a real Dovecot POP3 server on a loopback port.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

class DovecotTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        dovecot = std::make_unique<Dovecot>();
    }

    RunResult run(std::vector<std::string> flags, const char* password = Dovecot::kPassword) {
        flags.insert(flags.end(), {dovecot->address(), Dovecot::kUser, password});
        RunOptions options;
        // Only a guard against a hang: a 2,000-message filtered walk starts 2,000 processes, which
        // takes far longer than usual on a machine busy with other work.
        options.timeoutSeconds = 180;
        return runMailbroom(flags, options);
    }

    std::unique_ptr<Dovecot> dovecot;
};

TEST_F(DovecotTest, CountsTheMailbox) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});
    const RunResult result = run({"-v", "-s"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Banner: +OK"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Status: +OK 3 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Found 3 messages in mailbox\n"), std::string::npos) << result.out;
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

TEST_F(DovecotTest, DeletesEveryMessage) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});
    const RunResult result = run({"-d"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Deleting 3 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}

TEST_F(DovecotTest, AWrongPasswordDeletesNothing) {
    dovecot->seed({sampleMessage("one")});
    const RunResult result = run({"-d"}, "wrong");
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.out.rfind("login failed: -ERR", 0), 0u) << result.out;
    EXPECT_EQ(dovecot->messages().size(), 1u);
}

TEST_F(DovecotTest, AFilterDeletesExactlyTheMessagesItSelects) {
    dovecot->seed({sampleMessage("Weekly report"), sampleMessage("[SPAM] Cheap watches"),
                   sampleMessage("Lunch?"), sampleMessage("[SPAM] Pills")});
    const RunResult result = run({"-d", "-egrep -q '^Subject: \\[SPAM\\]'"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto left = dovecot->messages();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[0].find("Subject: Weekly report"), std::string::npos);
    EXPECT_NE(left[1].find("Subject: Lunch?"), std::string::npos);
}

TEST_F(DovecotTest, AFilterSeesTheBodyLinesItAskedFor) {
    dovecot->seed({sampleMessage("counted", 5)});
    // The filter echoes its input; Dovecot adds headers of its own, so look at the body only.
    const RunResult result = run({"-s", "-t2", "-esed -n '/^\\r$/,$p'; exit 1"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("\r\nBody line 1\r\nBody line 2\r\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Body line 3"), std::string::npos);
    EXPECT_EQ(dovecot->messages().size(), 1u);
}

TEST_F(DovecotTest, PipelinedAndSequentialWalksLeaveTheSameMessages) {
    // Ten times the walk's threshold for pipelining: the pipelined walks refill what is in flight
    // many times over, with TOPs and the DELEs of every third message interleaved, so that a reply
    // read in the wrong place shows. Each message costs a filter process in each walk, hence no
    // more.
    constexpr int kMessages = 500;
    std::vector<std::string> messages;
    for (int i = 1; i <= kMessages; ++i)
        messages.push_back(
            sampleMessage((i % 3 == 0 ? "[SPAM] offer " : "note ") + std::to_string(i), 1));
    const std::string filter = "-egrep -q '^Subject: \\[SPAM\\]'";

    std::vector<std::vector<std::string>> left;
    for (const std::vector<std::string>& speed :
         {std::vector<std::string>{"--no-pipelining"}, {}, {"--jobs=2"}}) {
        dovecot->seed(messages);
        std::vector<std::string> flags{"-d", filter};
        flags.insert(flags.end(), speed.begin(), speed.end());
        const RunResult result = run(flags);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        left.push_back(dovecot->messages());
        ASSERT_EQ(run({"-d"}).exitStatus, 0); // empty it for the next round
    }
    ASSERT_EQ(left[0].size(), static_cast<size_t>(kMessages - kMessages / 3));
    EXPECT_EQ(left[1], left[0]);
    EXPECT_EQ(left[2], left[0]);
}

TEST_F(DovecotTest, MatchDeletesExactlyTheMessagesItsRulesSelect) {
    dovecot->seed({sampleMessage("Weekly report"),
                   sampleMessage("=?UTF-8?B?SWhyIExPVFRFUlktR2V3aW5u?="), // Ihr LOTTERY-Gewinn
                   sampleMessage("=?ISO-8859-1?Q?Gr=FC=DFe?="),           // Grüße
                   sampleMessage("You have won\r\n the Lottery"),         // folded
                   sampleMessage("=?ISO-8859-1?Q?Lotterie_f=FCr_Sie?="),  // Lotterie für Sie
                   sampleMessage("Lunch?")});
    const RunResult result = run(
        {"-d", "--ignore-case", "--match=^Subject: .*lottery", "--match=^Subject: Lotterie für"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto left = dovecot->messages();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_NE(left[0].find("Subject: Weekly report"), std::string::npos);
    EXPECT_NE(left[1].find("Subject: =?ISO-8859-1?Q?Gr=FC=DFe?="), std::string::npos);
    EXPECT_NE(left[2].find("Subject: Lunch?"), std::string::npos);
}

namespace {

// An RFC 5322 date-time `daysAgo` days before now, as a receiving server writes it.
std::string dateDaysAgo(int daysAgo) {
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &parts);
    return text;
}

// A message whose topmost Received field says it arrived `receivedDaysAgo` days ago, above an
// older relay's and a Date field that says otherwise.
std::string receivedMessage(const std::string& subject, int receivedDaysAgo, int dateDaysAgoToo) {
    return "Received: from relay.example.org by mx.example.org; " + dateDaysAgo(receivedDaysAgo) +
           "\r\nReceived: from origin.example.net by relay.example.org;\r\n " +
           dateDaysAgo(receivedDaysAgo + 400) + "\r\nDate: " + dateDaysAgo(dateDaysAgoToo) +
           "\r\n" + sampleMessage(subject);
}

} // namespace

TEST_F(DovecotTest, OlderThanGoesByTheTopmostReceivedDateAndTheGuardsKeepTheNewest) {
    dovecot->seed({receivedMessage("old", 40, 1),       // arrived 40 days ago: its Date says 1
                   receivedMessage("recent", 3, 90),    // arrived 3 days ago: its Date says 90
                   receivedMessage("ahead", -5, 90),    // dated ahead: never selected by age
                   receivedMessage("older", 60, 60),    // old, but among the newest two
                   receivedMessage("oldest", 90, 90)}); // old, and the newest
    const RunResult result = run({"-d", "--older-than=30d", "--keep-newest=2"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto left = dovecot->messages();
    ASSERT_EQ(left.size(), 4u);
    EXPECT_NE(left[0].find("Subject: recent"), std::string::npos);
    EXPECT_NE(left[1].find("Subject: ahead"), std::string::npos);
}

TEST_F(DovecotTest, KeepUnderDeletesTheOldestByTheSizesDovecotLists) {
    std::vector<std::string> messages;
    for (int n = 1; n <= 5; ++n)
        messages.push_back(sampleMessage("m" + std::to_string(n), 200)); // some 3 KB each
    dovecot->seed(messages);
    const RunResult result = run({"-d", "--keep-under=7k"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto left = dovecot->messages();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[0].find("Subject: m4"), std::string::npos);
    EXPECT_NE(left[1].find("Subject: m5"), std::string::npos);
}
