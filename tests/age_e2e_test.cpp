// Ages (--older-than), end to end against the scripted fake server: which date a message is dated
// by, the dates real mail carries, the messages never selected by age and what -v says of them.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

using Lines = std::vector<std::string>;

namespace {

// An RFC 5322 date `days` days from now (negative: in the past).
std::string dateIn(int days) {
    const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &parts);
    return text;
}

std::string received(const std::string& date) {
    return "Received: from relay.example.org by mx.example.org; " + date + "\r\n";
}

RunResult run(FakePop3Server& server, Lines flags) {
    flags.insert(flags.end(), {server.address(), "alice", "secret"});
    return runMailbroom(flags);
}

struct AgeCase {
    const char* name;
    std::string fields; // the head's fields before Subject
    Lines flags;        // besides -d -v --older-than=30d
    bool deleted;
    std::string why; // what -v says when the age is not known; empty: nothing
};

void PrintTo(const AgeCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

class Age : public testing::TestWithParam<AgeCase> {};

TEST_P(Age, DatesAMessageAsItsHeadSays) {
    const AgeCase& c = GetParam();
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {c.fields + sampleMessage("dated")};
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    Lines flags = {"-d", "-v", "--older-than=30d"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    const RunResult result = run(server, flags);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(box->removed, c.deleted ? std::set<int>{1} : std::set<int>{});
    const std::string line = "msg #1 is not selected by age: ";
    if (c.why.empty())
        EXPECT_EQ(result.out.find(line), std::string::npos) << result.out;
    else
        EXPECT_NE(result.out.find(line + c.why + "\n"), std::string::npos) << result.out;
    // Nothing but the head is asked for.
    const Lines got = server.receivedAfterCapa();
    EXPECT_EQ(got[3], "TOP 1 0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Age,
    testing::Values(
        // The form RFC 5322 asks for, forty days ago.
        AgeCase{"Modern", received(dateIn(-40)), {}, true, ""},
        // Three days ago: not old enough.
        AgeCase{"Recent", received(dateIn(-3)), {}, false, ""},
        // A two-digit year: 99 is 1999.
        AgeCase{"TwoDigitYear", received("15 Dec 99 10:00:00 GMT"), {}, true, ""},
        // A named zone and no seconds.
        AgeCase{"NamedZoneNoSeconds", received("Mon, 1 Jan 2001 10:00 EST"), {}, true, ""},
        // A military zone, counted as UTC.
        AgeCase{"MilitaryZone", received("1 Jan 2001 10:00:00 A"), {}, true, ""},
        // Comments and odd white space between the parts.
        AgeCase{
            "Comments", received("Tue, (sent) 1  Jan\t2002 10:00:00 +0000 (UTC)"), {}, true, ""},
        // Folded over two lines, as long Received fields are.
        AgeCase{"Folded",
                "Received: from relay.example.org by mx.example.org;\r\n\t" + dateIn(-40) + "\r\n",
                {},
                true,
                ""},
        // Five days ahead: never selected, however old that makes it later.
        AgeCase{"Ahead", received(dateIn(5)), {}, false, "it is dated more than a day ahead"},
        // A zone whose minutes are 99 is no zone: no usable date.
        AgeCase{"BadZone",
                received("Mon, 1 Jan 2001 10:00:00 +0099"),
                {},
                false,
                "its topmost Received field has no date that can be read"},
        // No date at all.
        AgeCase{"NoDate", "", {}, false, "it has no Received or Date field"},
        // The topmost Received field counts, not an older one below it.
        AgeCase{"TopmostReceived", received(dateIn(-3)) + received(dateIn(-400)), {}, false, ""},
        // Without a Received field the Date field dates it.
        AgeCase{"DateWithoutReceived", "Date: " + dateIn(-40) + "\r\n", {}, true, ""},
        // With a Received field, the Date field does not count...
        AgeCase{"ReceivedOverDate",
                received(dateIn(-3)) + "Date: " + dateIn(-40) + "\r\n",
                {},
                false,
                ""},
        // ...unless --age-from=date asks for it.
        AgeCase{"AgeFromDate",
                received(dateIn(-3)) + "Date: " + dateIn(-40) + "\r\n",
                {"--age-from=date"},
                true,
                ""}),
    [](const testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

TEST(Age, TheHeadingNamesTheRulesAndAMatchSelectsBesideTheAge) {
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {received(dateIn(-40)) + sampleMessage("old"),
                     received(dateIn(-1)) + sampleMessage("lottery"),
                     received(dateIn(-1)) + sampleMessage("new")};
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result =
        run(server, {"-d", "--older-than=2w", "--age-from=date", "--match=lottery"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // No Date field: --age-from=date cannot date them, and only the match selects.
    EXPECT_EQ(box->removed, (std::set<int>{2}));
    EXPECT_EQ(result.out,
              "Filtering 3 messages in mailbox: --match=lottery --older-than=2w --age-from=date\n");
}

TEST(AgeAndKeep, CommandLinesRefusedBeforeAnyConnection) {
    struct Case {
        const char* name;
        Lines flags;
        std::string err;
    };
    const Case cases[] = {
        // An age of nothing would select every dated message.
        {"zero age",
         {"--older-than=0"},
         "--older-than needs an age: hours, days or weeks, "
         "as 12h, 30d or 2w\n"},
        // Minutes are not an age this takes: a typo for months would delete far too much.
        {"unknown unit",
         {"--older-than=3m"},
         "--older-than needs an age: hours, days or weeks, "
         "as 12h, 30d or 2w\n"},
        // Beyond a hundred years.
        {"too old",
         {"--older-than=40000d"},
         "--older-than needs an age: hours, days or weeks, "
         "as 12h, 30d or 2w\n"},
        {"unknown source",
         {"--older-than=1", "--age-from=arrival"},
         "--age-from needs one of received, date, first-seen\n"},
        // --age-from alone dates nothing: the user forgot the rule.
        {"age-from alone", {"--age-from=date"}, "--age-from needs --older-than\n"},
        {"negative count", {"--keep-newest=-1"}, "--keep-newest needs a number of messages\n"},
        {"size junk",
         {"--keep-under=lots"},
         "--keep-under needs a size: bytes, or a number with k, M or G\n"},
        {"with a filter",
         {"-etrue", "--keep-newest=5"},
         "-e cannot be combined with --older-than, --keep-newest or --keep-under\n"},
    };
    for (const Case& c : cases) {
        Lines flags = {"-d"};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        flags.insert(flags.end(), {"127.0.0.1:9", "alice", "secret"});
        const RunResult result = runMailbroom(flags);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result.exitStatus, 1);
        // Every refusal of the command line ends by pointing at --help.
        EXPECT_EQ(result.err,
                  mailbroomPath() + ": " + c.err.substr(0, c.err.size() - 1) + " (see --help)\n");
        EXPECT_EQ(result.out, "");
    }
}

// First-seen ages over several runs on one mailbox: each run's server listens on the same port,
// so that the runs share the mailbox's state file.
class FirstSeen : public testing::Test {
  protected:
    RunResult runOn(const std::shared_ptr<FakeMailbox>& box, Lines flags) {
        FakePop3Server server("+OK\r\n", mailboxResponder(box), port);
        RunResult result = runWithoutServer(flags);
        received = server.receivedAfterCapa();
        return result;
    }

    // A run that must be refused before it connects: nothing listens on the port, so that a run
    // that connected all the same would end with status 2, not 1.
    RunResult runWithoutServer(Lines flags) {
        flags.insert(flags.begin(), {"--older-than=7d", "--age-from=first-seen"});
        flags.insert(flags.end(), {"127.0.0.1:" + std::to_string(port), "alice", "secret"});
        RunOptions options;
        options.env["XDG_STATE_HOME"] = scratch.path();
        return runMailbroom(flags, options);
    }

    // The one state file, and its lock beside it, in the default folder under XDG_STATE_HOME.
    std::string statePath() const {
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path() + "/mailbroom"))
            if (entry.path().extension() == ".state")
                return entry.path();
        return "";
    }
    std::string readState() const {
        std::ifstream in(statePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::shared_ptr<FakeMailbox> boxOf(const Lines& uids) {
        auto box = std::make_shared<FakeMailbox>();
        for (const std::string& uid : uids)
            box->messages.push_back(sampleMessage(uid));
        box->uids = uids;
        return box;
    }

    ScratchDir scratch{"first-seen"};
    uint16_t port = freeLoopbackPort();
    Lines received;
};

TEST_F(FirstSeen, TheFirstRunDeletesNothingThenAgesCountFromTheFirstSighting) {
    const std::time_t now = std::time(nullptr);
    // Run 1: every message is seen for the first time, so none is old.
    auto first = boxOf({"a", "b", "c"});
    const RunResult one = runOn(first, {"-d"});
    EXPECT_EQ(one.exitStatus, 0) << one.err;
    EXPECT_TRUE(first->removed.empty());
    EXPECT_EQ(Lines(received.begin() + 3, received.end()), (Lines{"UIDL", "QUIT"}));
    struct stat info {};
    ASSERT_EQ(stat(statePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // As if a was first seen ten days ago and b three.
    const auto ago = [&](int days) { return std::to_string(now - days * 86400); };
    scratch.write("mailbroom/" + std::filesystem::path(statePath()).filename().string(),
                  "mailbroom first-seen 1\n" + ago(10) + " a\n" + ago(3) + " b\n" +
                      std::to_string(now) + " c\n");

    // Run 2, dry: c is gone and d is new; only a is old enough, and the dry run says so.
    const RunResult dry = runOn(boxOf({"a", "b", "d"}), {"-s", "-v"});
    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    EXPECT_NE(dry.out.find("deleting msg #1\n"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("deleting msg #2"), std::string::npos) << dry.out;
    // Run 2, for real: the same.
    auto second = boxOf({"a", "b", "d"});
    const RunResult two = runOn(second, {"-d"});
    EXPECT_EQ(two.exitStatus, 0) << two.err;
    EXPECT_EQ(second->removed, (std::set<int>{1}));
    // c, gone from the server, is dropped; d is dated by the run that first saw it.
    const std::string state = readState();
    EXPECT_EQ(state.find(" c\n"), std::string::npos) << state;
    EXPECT_NE(state.find(ago(3) + " b\n"), std::string::npos) << state;
    EXPECT_NE(state.find(" d\n"), std::string::npos) << state;

    // Run 3: a was deleted; b and d are young. Nothing goes, and a leaves the state.
    auto third = boxOf({"b", "d"});
    const RunResult three = runOn(third, {"-d"});
    EXPECT_EQ(three.exitStatus, 0) << three.err;
    EXPECT_TRUE(third->removed.empty());
    EXPECT_EQ(readState().find(" a\n"), std::string::npos);
}

TEST_F(FirstSeen, RefusesBeforeDeletingAnything) {
    ASSERT_EQ(runOn(boxOf({"a"}), {"-s"}).exitStatus, 0); // makes the state file and its lock

    // A server without UIDL: status 4, QUIT, nothing deleted.
    auto noUidl = boxOf({"a"});
    noUidl->overrides["UIDL"] = "-ERR no such command\r\n";
    RunResult result = runOn(noUidl, {"-d"});
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_NE(result.out.find("UIDL failed"), std::string::npos) << result.out;
    EXPECT_TRUE(noUidl->removed.empty());
    EXPECT_EQ(received.back(), "QUIT");

    // Two messages with one uid cannot be told apart: status 4, nothing deleted.
    auto twins = boxOf({"a", "x", "a"});
    result = runOn(twins, {"-d", "--older-than=1h"});
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_NE(result.out.find("UIDL gives msgs #1 and #3 the same id"), std::string::npos)
        << result.out;
    EXPECT_TRUE(twins->removed.empty());

    // Another run holds the mailbox's state: status 1 before any connection.
    {
        std::string lock = statePath();
        lock.replace(lock.size() - 6, 6, ".lock"); // beside "NAME.state"
        const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0) << lock;
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        result = runWithoutServer({"-d"});
        close(held);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.err.find("another run is using the first-seen state"), std::string::npos)
            << result.err;
    }

    // A state file that is not as written: status 1 before any connection, and kept as it is.
    const std::string corrupt = "mailbroom first-seen 1\nyesterday a\n";
    scratch.write("mailbroom/" + std::filesystem::path(statePath()).filename().string(), corrupt);
    result = runWithoutServer({"-d"});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(readState(), corrupt);
}
