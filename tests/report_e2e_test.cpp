// What a run tells about itself: --report=json (JSON Lines on standard output in place of the
// usual lines), the summary line on standard error, and the line each run leaves in the system
// log, read through a socket the test owns.
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "syslog_catcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

// Every line of `out` parsed as JSON; a line that is not JSON fails the test.
std::vector<Json> jsonLines(const std::string& out) {
    std::vector<Json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json object = Json::parse(line, nullptr, false);
        EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line;
        objects.push_back(std::move(object));
    }
    return objects;
}

// The objects of `type` ("message" or "run").
std::vector<Json> ofType(const std::vector<Json>& objects, const std::string& type) {
    std::vector<Json> found;
    for (const Json& object : objects)
        if (object.value("type", "") == type)
            found.push_back(object);
    return found;
}

// A message from `from` whose Subject field is `subject`, as the server sends it.
std::string messageFrom(const std::string& from, const std::string& subject) {
    return "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nFrom: " + from + "\r\nSubject: " + subject +
           "\r\n\r\nBody\r\n";
}

} // namespace

// Hostile text in the head reaches the report intact, escaped by the JSON encoder, except invalid
// UTF-8 (replaced) and what is cut at the field limit; the verdicts and deletions are the run's.
TEST(JsonReport, NamesEachMessageAndTheRunWithHostileHeadTextIntact) {
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        std::string from, subject; // as the server sends them
        std::string shownSubject;  // as the report gives it back, once parsed
        bool deleted;
    };
    const std::string longSubject(300, 'x');
    const std::vector<Case> cases = {
        // Plain text, kept.
        {"ok@example.org", "hello", "hello", false},
        // Quotes and backslashes, which JSON must escape; selected by its From.
        {"spam@example.org", "say \"hi\" \\ \\\" there", "say \"hi\" \\ \\\" there", true},
        // Control characters: ESC, SOH, a tab, DEL.
        {"ok@example.org", "a\x1b[31mred\x01\tx\x7f", "a\x1b[31mred\x01\tx\x7f", false},
        // Invalid UTF-8: each bad byte replaced, never an exception.
        {"spam@example.org", "bad \xff\xfe end", "bad " + replacement + replacement + " end", true},
        // A NUL inside the field.
        {"ok@example.org", std::string("nul\0here", 8), std::string("nul\0here", 8), false},
        // An RFC 2047 encoded word, decoded.
        {"spam@example.org", "=?UTF-8?B?w6l0w6k=?=", "\xC3\xA9t\xC3\xA9", true},
        // Longer than the limit: cut to 200 bytes, "..." after.
        {"ok@example.org", longSubject, std::string(200, 'x') + "...", false},
    };
    auto box = std::make_shared<FakeMailbox>();
    for (const Case& c : cases)
        box->messages.push_back(messageFrom(c.from, c.subject));
    FakePop3Server server("+OK\r\n", mailboxResponder(box));
    const RunResult result = runMailbroom(
        {"-d", "-v", "--report=json", "--match=^From: spam@", server.address(), "alice", "pw"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<Json> objects = jsonLines(result.out);
    const std::vector<Json> messages = ofType(objects, "message");
    ASSERT_EQ(messages.size(), cases.size()) << result.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const Json& m = messages[i];
        EXPECT_EQ(m.at("number"), i + 1);
        EXPECT_EQ(m.at("verdict"), cases[i].deleted ? "delete" : "keep");
        EXPECT_EQ(m.at("deleted"), cases[i].deleted);
        EXPECT_EQ(m.at("subject").get<std::string>(), cases[i].shownSubject);
        EXPECT_EQ(m.at("from"), cases[i].from);
        EXPECT_EQ(m.at("date"), "Tue, 15 Dec 2026 10:00:00 +0000");
        EXPECT_FALSE(m.contains("size")) << "no LIST was read";
        EXPECT_FALSE(m.contains("uid")) << "no UIDL was read";
        EXPECT_EQ(box->removed.count(static_cast<int>(i) + 1), cases[i].deleted ? 1u : 0u);
    }
    // The run object is the last line, and the only one.
    ASSERT_EQ(ofType(objects, "run").size(), 1u);
    const Json& run = objects.back();
    EXPECT_EQ(run.at("type"), "run");
    EXPECT_FALSE(run.contains("account"));
    EXPECT_EQ(run.at("server"), server.address());
    EXPECT_EQ(run.at("user"), "alice");
    EXPECT_EQ(run.at("mode"), "delete");
    EXPECT_EQ(run.at("selection"), "--match=^From: spam@");
    EXPECT_EQ(run.at("counted"), 7);
    EXPECT_EQ(run.at("selected"), 3);
    EXPECT_EQ(run.at("deleted"), 3);
    EXPECT_EQ(run.at("kept"), 4);
    EXPECT_FALSE(run.contains("bytesFreed"));
    EXPECT_EQ(run.at("committed"), true);
    EXPECT_EQ(run.at("outcome"), "completed");
    EXPECT_EQ(run.at("exitStatus"), 0);
    EXPECT_TRUE(run.at("responseCode").is_null());
    EXPECT_TRUE(run.at("refusal").is_null());
    EXPECT_TRUE(run.at("seconds").is_number());
    // The usual lines, -v's included, are not printed; nothing went wrong, so nothing on errors.
    EXPECT_EQ(result.out.find("Filtering"), std::string::npos);
    EXPECT_EQ(result.out.find("deleting msg"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

// A dry run's report names exactly what the same run with -d deletes, sizes and bytes included,
// whatever the selection: by size (LIST), by head, by a filter command, with parallel filters.
TEST(JsonReport, DryRunNamesExactlyWhatTheRealRunDeletes) {
    struct Case {
        Lines selection;
        bool sizes; // LIST is read: each message has a size, the run its bytes freed
    };
    const std::vector<Case> cases = {
        // By size alone: the messages are settled from the LIST, no head is read.
        {{"--larger-than=100"}, true},
        // By head, and by size: either selects.
        {{"--match=^Subject: .*[14]$", "--larger-than=100"}, true},
        // By a filter command, several at once.
        {{"-egrep -q '^Subject: message [135]'", "--jobs=3"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection.front());
        std::vector<std::string> contents;
        for (int i = 1; i <= 6; ++i) // sizes alternate below and above 100 bytes
            contents.push_back(sampleMessage("message " + std::to_string(i), i % 2 ? 1 : 5));
        std::map<bool, std::vector<Json>> reports;
        std::set<int> removed;
        for (const bool real : {false, true}) {
            auto box = std::make_shared<FakeMailbox>();
            box->messages = contents;
            FakePop3Server server("+OK\r\n", mailboxResponder(box));
            Lines args = c.selection;
            args.push_back(real ? "-d" : "-s"); // -s with a selection: a dry run
            for (const std::string& arg : {std::string("--report=json"), server.address(),
                                           std::string("alice"), std::string("pw")})
                args.push_back(arg);
            const RunResult result = runMailbroom(args);
            ASSERT_EQ(result.exitStatus, 0) << result.err;
            reports[real] = jsonLines(result.out);
            if (real)
                removed = box->removed;
            else
                EXPECT_TRUE(box->removed.empty());
        }
        std::set<int> wouldDelete, deleted;
        for (const Json& m : ofType(reports[false], "message")) {
            EXPECT_FALSE(m.at("deleted").get<bool>());
            if (m.at("verdict") == "delete")
                wouldDelete.insert(m.at("number").get<int>());
            EXPECT_EQ(m.contains("size"), c.sizes);
        }
        for (const Json& m : ofType(reports[true], "message"))
            if (m.at("deleted").get<bool>())
                deleted.insert(m.at("number").get<int>());
        EXPECT_FALSE(wouldDelete.empty());
        EXPECT_EQ(wouldDelete, deleted);
        EXPECT_EQ(deleted, removed);
        const Json& dry = reports[false].back();
        const Json& real = reports[true].back();
        EXPECT_EQ(dry.at("mode"), "dry-run");
        EXPECT_EQ(real.at("mode"), "delete");
        EXPECT_EQ(dry.at("selected"), real.at("deleted"));
        EXPECT_EQ(dry.at("deleted"), 0);
        EXPECT_EQ(dry.at("kept"), real.at("kept"));
        EXPECT_EQ(dry.contains("bytesFreed"), c.sizes);
        if (c.sizes) {
            long bytes = 0;
            for (int n : removed)
                bytes += static_cast<long>(contents[static_cast<size_t>(n) - 1].size());
            EXPECT_EQ(dry.at("bytesFreed"), bytes);
            EXPECT_EQ(real.at("bytesFreed"), bytes);
        }
    }
}

// A deletion counts as made only when QUIT is answered +OK: when QUIT is refused, goes
// unanswered, or the connection breaks before it, the message objects say the server marked
// the messages but did not remove them, and summing their "deleted" gives the run's.
TEST(JsonReport, SaysAMarkedMessageWasDeletedOnlyOnceQuitCommitted) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> overrides;
        std::string closeAfter;
        int exitStatus;
        std::string outcome;
        int marked; // the DELEs accepted before the run ended
        int messages = 4;
    };
    const std::vector<Case> cases = {
        {"committed", {}, "", 0, "completed", 3},
        {"QUIT refused",
         {{"QUIT", "-ERR some deleted messages not removed\r\n"}},
         "",
         4,
         "quit-refused",
         3},
        {"QUIT unanswered", {}, "QUIT", 4, "quit-unanswered", 3},
        {"lost after the second DELE", {}, "DELE 3", 2, "connection-lost", 2},
        // solid-pop3d hangs up, without a reply, on the command after its fifth -ERR of a
        // session: here CAPA's and those of four TOPs (bare, as popa3d words its refusals).
        {"hung up after five refusals",
         {{"CAPA", "-ERR unknown command\r\n"},
          {"TOP 2 0", "-ERR\r\n"},
          {"TOP 3 0", "-ERR\r\n"},
          {"TOP 4 0", "-ERR\r\n"},
          {"TOP 5 0", "-ERR\r\n"}},
         "TOP 6 0",
         2,
         "connection-lost",
         1,
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = std::make_shared<FakeMailbox>();
        for (int n = 1; n <= c.messages; ++n)
            box->messages.push_back(sampleMessage("m" + std::to_string(n)));
        box->overrides = c.overrides;
        box->closeAfter = c.closeAfter;
        FakePop3Server server("+OK\r\n", mailboxResponder(box));
        const RunResult result = runMailbroom(
            {"-d", "--report=json", "--match=^Subject: m[123]$", server.address(), "alice", "pw"});
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
        const std::vector<Json> objects = jsonLines(result.out);
        const bool committed = c.outcome == "completed";
        int marked = 0, deleted = 0;
        for (const Json& m : ofType(objects, "message")) {
            marked += m.at("marked").get<bool>();
            deleted += m.at("deleted").get<bool>();
            EXPECT_EQ(m.at("deleted").get<bool>(), committed && m.at("marked").get<bool>());
        }
        EXPECT_EQ(marked, c.marked);
        EXPECT_EQ(deleted, committed ? c.marked : 0);
        ASSERT_FALSE(objects.empty());
        const Json& run = objects.back();
        EXPECT_EQ(run.at("outcome"), c.outcome);
        EXPECT_EQ(run.at("committed"), committed);
        EXPECT_EQ(run.at("marked"), c.marked);
        EXPECT_EQ(run.at("deleted"), deleted);
        EXPECT_EQ(run.at("kept"), c.messages - deleted);
        EXPECT_TRUE(box->removed.empty() || committed);
    }
}

// An accounts run's report is JSON Lines too, whatever runs at once: each object names its
// account, and a run object whose server refused with a response code carries it.
TEST(JsonReport, AnAccountsRunIsJsonLinesWithEachRunsResponseCode) {
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("a"), sampleMessage("b")};
    FakePop3Server open("+OK\r\n", mailboxResponder(box));
    auto held = std::make_shared<FakeMailbox>();
    held->messages = {sampleMessage("c")};
    held->overrides = {{"PASS pw", "-ERR [IN-USE] held by another session\r\n"}};
    FakePop3Server locked("+OK\r\n", mailboxResponder(held));
    const auto account = [](const std::string& name, const FakePop3Server& server) {
        return "[" + name + "]\nserver = \"" + server.address() +
               "\"\nuser = \"u\"\npassword-command = \"echo pw\"\nmode = \"delete\"\n";
    };
    ScratchDir scratch("report-accounts");
    const std::string file =
        scratch.write("accounts.toml", account("open", open) + account("locked", locked), 0600);
    const RunResult result =
        runMailbroom({"--config=" + file, "--all-accounts", "--parallel=2", "--report=json"});
    EXPECT_EQ(result.exitStatus, 6) << result.err;
    const std::vector<Json> runs = ofType(jsonLines(result.out), "run");
    ASSERT_EQ(runs.size(), 2u) << result.out;
    EXPECT_EQ(runs[0].at("account"), "open");
    EXPECT_EQ(runs[0].at("deleted"), 2);
    EXPECT_TRUE(runs[0].at("responseCode").is_null());
    EXPECT_EQ(runs[1].at("account"), "locked");
    EXPECT_EQ(runs[1].at("exitStatus"), 6);
    EXPECT_EQ(runs[1].at("responseCode"), "IN-USE");
    EXPECT_TRUE(runs[0].at("refusal").is_null());
    // The refusal's own words, which --report=json would otherwise leave on neither stream.
    EXPECT_EQ(runs[1].at("refusal"), "-ERR [IN-USE] held by another session");
    const std::vector<Json> messages = ofType(jsonLines(result.out), "message");
    ASSERT_EQ(messages.size(), 2u);
    for (const Json& message : messages)
        EXPECT_EQ(message.at("account"), "open") << "each message names its account";
    EXPECT_TRUE(held->removed.empty());
}

// The summary line ends standard error in every mode, with the size only when LIST was read;
// standard output stays exactly what the run prints without it.
TEST(SummaryLine, EndsTheRunInEachMode) {
    // Three messages: #2 is the large one.
    const std::vector<std::string> contents = {sampleMessage("one", 1), sampleMessage("two", 40),
                                               sampleMessage("three", 1)};
    const std::string twoBytes = std::to_string(contents[1].size()) + " bytes";
    struct Case {
        Lines args;
        std::map<std::string, std::string> overrides; // the server's refusals
        std::string summary;
    };
    const std::vector<Case> cases = {
        // A count.
        {{"-s"}, {}, "Found 3 messages; none deleted"},
        // Everything deleted: no LIST, no size.
        {{"-d"}, {}, "Deleted 3 of 3 messages; 0 kept"},
        // A dry run by size: what would go, and its size.
        {{"-s", "--larger-than=300"},
         {},
         "Would delete 1 of 3 messages (" + twoBytes + "); 2 kept"},
        // The same run deleting.
        {{"-d", "--larger-than=300"}, {}, "Deleted 1 of 3 messages (" + twoBytes + "); 2 kept"},
        // Marked, but the server refused QUIT: the deletions are not confirmed.
        {{"-d"},
         {{"QUIT", "-ERR no\r\n"}},
         "Marked 3 of 3 messages; 0 kept, but QUIT did not confirm the deletions (quit-refused)"},
        // Refused before STAT: nothing counted.
        {{"-d"},
         {{"PASS pw", "-ERR no\r\n"}},
         "Nothing deleted: the mailbox was not counted (login-refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        std::map<bool, RunResult> runs;
        for (const bool summary : {false, true}) {
            auto box = std::make_shared<FakeMailbox>();
            box->messages = contents;
            box->overrides = c.overrides;
            FakePop3Server server("+OK\r\n", mailboxResponder(box));
            Lines args = c.args;
            if (summary)
                args.push_back("--summary");
            for (const std::string& arg :
                 {server.address(), std::string("alice"), std::string("pw")})
                args.push_back(arg);
            runs[summary] = runMailbroom(args);
        }
        EXPECT_EQ(runs[true].out, runs[false].out);
        EXPECT_EQ(runs[true].exitStatus, runs[false].exitStatus);
        EXPECT_EQ(runs[true].err, runs[false].err + c.summary + "\n");
    }
}

namespace {

// What follows "mailbroom[PID]: " in a syslog(3) datagram, and its priority ("<22>").
std::pair<std::string, std::string> logged(const std::string& datagram) {
    const size_t end = datagram.find('>');
    const size_t text = datagram.find("]: ");
    if (end == std::string::npos || text == std::string::npos ||
        datagram.find(" mailbroom[") == std::string::npos)
        return {"", datagram};
    return {datagram.substr(0, end + 1), datagram.substr(text + 3)};
}

} // namespace

// One line per run, facility mail: LOG_INFO (<22>) for a run that succeeded, LOG_ERR (<19>) for
// one that failed; never the password; the CGI run logs always, with the client's address, its
// web text escaped.
TEST(SyslogLine, OneLinePerRunAtItsPriority) {
    SyslogCatcher catcher;
    if (!catcher.ready())
        GTEST_SKIP() << "needs root, for a mount namespace of its own";
    auto box = std::make_shared<FakeMailbox>();
    box->messages = {sampleMessage("one"), sampleMessage("two")};
    struct Case {
        Lines args;                 // before the server, the user and the password
        std::string password;       // sent as PASS
        std::string priority, line; // what the log gets; SERVER stands for the address
    };
    const std::vector<Case> cases = {
        // Everything deleted: LOG_INFO.
        {{"-d", "--syslog"},
         "pw",
         "<22>",
         "server=SERVER user=alice mode=delete outcome=completed exit=0: Deleted 2 of 2 "
         "messages; 0 kept"},
        // The login refused (the wrong password, which is never logged): LOG_ERR.
        {{"-d", "--syslog"},
         "SECRET-PW",
         "<19>",
         "server=SERVER user=alice mode=delete outcome=login-refused exit=3: Nothing deleted: "
         "the mailbox was not counted (login-refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto mailbox = std::make_shared<FakeMailbox>(*box);
        mailbox->overrides = {{"PASS SECRET-PW", "-ERR [AUTH] no\r\n"}};
        FakePop3Server server("+OK\r\n", mailboxResponder(mailbox));
        Lines args = c.args;
        for (const std::string& arg : {server.address(), std::string("alice"), c.password})
            args.push_back(arg);
        const RunResult result = catcher.runLogged(args);
        EXPECT_EQ(result.out.find("outcome="), std::string::npos);
        const Lines lines = catcher.received();
        ASSERT_EQ(lines.size(), 1u) << result.err;
        std::string expected = c.line;
        expected.replace(expected.find("SERVER"), 6, server.address());
        EXPECT_EQ(logged(lines[0]), std::pair(c.priority, expected));
        EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
    }
    // A CGI request without a server: no connection, logged all the same, the user name's line
    // break escaped, the password nowhere.
    RunOptions cgi;
    cgi.env = {{"QUERY_STRING", "popusername=al%0Aice&poppasswd=SECRET-PW&cmd=delete"},
               {"REQUEST_METHOD", "GET"},
               {"REMOTE_ADDR", "203.0.113.7"}};
    catcher.runLogged({}, cgi);
    const Lines lines = catcher.received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(logged(lines[0]),
              std::pair(std::string("<19>"),
                        std::string("client=203.0.113.7 user=al\\x0aice mode=delete "
                                    "outcome=no-connection exit=2: Nothing deleted: the mailbox "
                                    "was not counted (no-connection)")));
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
}
