// The built program as a web server runs it: settings in QUERY_STRING or in a form POST on
// standard input, the page on standard output. The CGI run always connects to the POP3 port, so
// these tests run in a private network where the fake server can listen on port 110.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "private_network.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

using Lines = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

namespace {

const std::string kHeader = "Content-Type: text/plain\n\n";
constexpr uint16_t kPop3Port = 110;
const std::string kForm = "application/x-www-form-urlencoded";

// The environment of a form POST whose body is `length` bytes long, as a web server sets it.
Env formPost(const std::string& query, size_t length) {
    return {{"QUERY_STRING", query},
            {"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", kForm},
            {"CONTENT_LENGTH", std::to_string(length)}};
}

// A socket that listens but never accepts: whether a connection came is read from its queue.
class Listener {
  public:
    explicit Listener(uint16_t port) {
        port_ = port;
        fd_ = bindLoopback(port_, 4, SOCK_NONBLOCK);
        ok_ = fd_ >= 0;
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    bool wasContacted() {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
        close(client);
        return true;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

class CgiRun : public testing::Test {
  protected:
    void SetUp() override {
        if (!enterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace here (it takes root)";
        // A program that refuses a body leaves it unread; feeding it must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // The program run with a GET request.
    static RunResult get(const std::string& query, const Lines& args = {}) {
        return runMailbroom(args,
                            RunOptions{{{"QUERY_STRING", query}, {"REQUEST_METHOD", "GET"}}, ""});
    }
};

} // namespace

// A whole conversation with the fake server on port 110: the page and what the server was sent.
struct PageCase {
    const char* name;
    Env env;           // besides QUERY_STRING
    std::string query; // QUERY_STRING
    std::string input; // the request body on standard input
    std::string page;  // after the header
    Lines received;
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class CgiPage : public CgiRun, public testing::WithParamInterface<PageCase> {};

TEST_P(CgiPage, ShowsTheSessionOnThePage) {
    const PageCase& c = GetParam();
    FakePop3Server server(
        "+OK ready\r\n",
        mailboxResponder({sampleMessage("a"), sampleMessage("b")}, {{"STAT", "+OK 2 300\r\n"}}),
        kPop3Port);
    Env env = c.input.empty() ? Env{{"QUERY_STRING", c.query}} : formPost(c.query, c.input.size());
    env.insert(c.env.begin(), c.env.end());
    const RunResult run = runMailbroom({}, RunOptions{env, c.input});
    EXPECT_EQ(run.out, kHeader + c.page);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(server.received(), c.received);
}

const Lines kCounted = {"USER alice", "PASS secret", "STAT", "QUIT"};
// A deleting run asks the capabilities first; this server does not pipeline.
const Lines kDeleted = {"CAPA", "USER alice", "PASS secret", "STAT", "DELE 1", "DELE 2", "QUIT"};
const std::string kLogin = "popserver=127.0.0.1&popusername=alice&poppasswd=secret";

const PageCase kPageCases[] = {
    {"StatusVerbose",
     {{"REQUEST_METHOD", "GET"}},
     kLogin + "&cmd=status&verbose=on",
     "",
     "127.0.0.1 = 127.0.0.1\nBanner: +OK ready\r\nStatus: +OK 2 300\r\nFound 2 messages in "
     "mailbox\n",
     kCounted},
    // Without cmd, or with any word but "delete", the run only counts; verbose must be "on".
    {"NoCmdCounts", {}, kLogin + "&verbose=ON", "", "Found 2 messages in mailbox\n", kCounted},
    {"OtherCmdCounts", {}, kLogin + "&cmd=Delete", "", "Found 2 messages in mailbox\n", kCounted},
    // Escapes are decoded: "%31" is "1", "+" a blank that the server sees.
    {"DecodedValues",
     {},
     "popserver=127.0.0.%31&popusername=al+ice&poppasswd=s%26cret",
     "",
     "Found 2 messages in mailbox\n",
     {"USER al ice", "PASS s&cret", "STAT", "QUIT"}},
    {"DeleteVerbose",
     {},
     kLogin + "&cmd=delete&verbose=on",
     "",
     "127.0.0.1 = 127.0.0.1\nBanner: +OK ready\r\nStatus: +OK 2 300\r\n"
     "Deleting 2 messages in mailbox\ndeleting msg #1\ndeleting msg #2\n",
     kDeleted},
    // A posted form: the body first, the query string for what the body lacks.
    {"PostedDelete",
     {},
     "verbose=on&popserver=192.0.2.1",
     kLogin + "&cmd=delete",
     "127.0.0.1 = 127.0.0.1\nBanner: +OK ready\r\nStatus: +OK 2 300\r\n"
     "Deleting 2 messages in mailbox\ndeleting msg #1\ndeleting msg #2\n",
     kDeleted},
    // A missing user name or password is never sent: the page says which one.
    {"NoPassword",
     {},
     "popserver=127.0.0.1&popusername=alice&cmd=delete",
     "",
     "No password given; nothing was sent to the server\n",
     {}},
    {"NoUserName",
     {},
     "popserver=127.0.0.1&poppasswd=secret",
     "",
     "No user name given; nothing was sent to the server\n",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, CgiPage, testing::ValuesIn(kPageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CgiRun, ReportsAServerThatCannotBeReachedOnThePage) {
    // Nothing listens on port 110 in this network.
    const RunResult run = get("popserver=127.0.0.1&popusername=a&poppasswd=b&verbose=on");
    EXPECT_EQ(run.out, kHeader + "127.0.0.1 = 127.0.0.1\nUnable to open connection to 127.0.0.1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
}

// A visitor can point the form at a server that never says a word. The CGI run has limits of its
// own (30 s per reply, 120 s in all), which the web server's configuration sets through the
// environment; here 2 s, either of them.
TEST_F(CgiRun, ASilentServerEndsTheRequestWithinItsLimits) {
    struct Case {
        Env limits;
        std::string reason;
    };
    const Case cases[] = {
        {{{"MAILBROOM_CGI_TIMEOUT", "2"}}, "no answer within 2 seconds"},
        {{{"MAILBROOM_CGI_MAX_TIME", "2"}}, "the whole run is limited to 2 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        FakePop3Server silent(
            "", [](const std::string&) { return std::optional<std::string>(""); }, kPop3Port);
        Env env{{"QUERY_STRING", kLogin + "&cmd=delete"}, {"REQUEST_METHOD", "GET"}};
        env.insert(c.limits.begin(), c.limits.end());
        RunOptions options{env, ""};
        options.timeoutSeconds = 20; // the 30 s default would run past this
        const RunResult run = runMailbroom({}, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, kHeader + "Gave up on 127.0.0.1: " + c.reason + "\n");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(silent.received(), Lines{});
    }
}

// With no web server in front (or one that passes the body on as it comes), a visitor may
// announce a body and never send it: the request is read within the same limits, here 2 s.
TEST_F(CgiRun, ABodyThatNeverComesEndsTheRequestWithinItsLimits) {
    Listener pop3(kPop3Port);
    ASSERT_TRUE(pop3.ok());
    const Env cases[] = {
        {{"MAILBROOM_CGI_TIMEOUT", "2"}},  // the wait for each line, a line of the client too
        {{"MAILBROOM_CGI_MAX_TIME", "2"}}, // the whole request, when it is the shorter
    };
    for (const Env& limits : cases) {
        SCOPED_TRACE(limits.begin()->first);
        Env env = formPost(kLogin + "&cmd=delete", 44);
        env.insert(limits.begin(), limits.end());
        RunOptions options{env, "popserver=127"}; // a beginning, then nothing more
        options.holdInput = true;
        options.timeoutSeconds = 20; // the 30 s default limit would run past this
        const RunResult run = runMailbroom({}, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, kHeader +
                               "Refused the request: the form data did not come within 2 "
                               "seconds (13 of its 44 bytes came); no connection was tried\n");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_FALSE(pop3.wasContacted());
    }
}

TEST_F(CgiRun, IgnoresTheCommandLine) {
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a")}), kPop3Port);
    // The arguments ask for a deletion elsewhere; the query only counts.
    const RunResult run = get(kLogin, {"-d", "-v", "192.0.2.1", "mallory", "pw"});
    EXPECT_EQ(run.out, kHeader + "Found 1 messages in mailbox\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(server.received(), kCounted);
}

TEST_F(CgiRun, AnEmptyQueryNamesNoServer) {
    for (const char* query : {"", "popserver=&popusername=alice&poppasswd=secret"}) {
        const RunResult run = get(query, {"-s", "127.0.0.1", "alice", "secret"});
        EXPECT_EQ(run.out, kHeader + "No server given; no connection was tried\n") << query;
        EXPECT_EQ(run.exitStatus, 0);
    }
}

// Requests that are refused before any connection: a server with a port, and form data that
// cannot be taken. A listener on the POP3 port, and one on the port named, tell whether anything
// was tried.
TEST_F(CgiRun, RefusesWithOneLineAndNoConnection) {
    Listener pop3(kPop3Port), other(0);
    ASSERT_TRUE(pop3.ok() && other.ok());
    const std::string otherPort = std::to_string(other.port());
    const std::string refused = "Refused the request: ";
    struct Case {
        const char* name;
        Env env;
        std::string input;
        std::string page;
    };
    const Case cases[] = {
        {"a port in popserver",
         {{"QUERY_STRING", "popserver=127.0.0.1:" + otherPort + "&popusername=a&poppasswd=b"}},
         "",
         "Refused the server: it names a port, but only the default ports (110, and 995 for "
         "pop3s://) are used here; no connection was tried\n"},
        {"the POP3 port written out, in a form post", formPost("", 44),
         "popserver=127.0.0.1%3A110&popusername=a&cmd=", // the colon escaped
         "Refused the server: it names a port, but only the default ports (110, and 995 for "
         "pop3s://) are used here; no connection was tried\n"},
        {"a body too large", formPost(kLogin, 9000),
         kLogin + "&x=" + std::string(9000 - kLogin.size() - 3, 'x'),
         refused + "the form data is larger than 8192 bytes; no connection was tried\n"},
        // A raw NUL once ended the form data, and a limit after it was never read.
        {"a body with a NUL before its limit", formPost(kLogin, 25),
         std::string("cmd=delete\0&older_than=30", 25),
         refused + "the form data holds a NUL byte; no connection was tried\n"},
        {"a body shorter than its length", formPost(kLogin, 100), "cmd=delete",
         refused + "the form data ended after 10 of its 100 bytes; no connection was tried\n"},
        {"a body without a length",
         {{"QUERY_STRING", kLogin}, {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", kForm}},
         "cmd=delete",
         refused + "the form data has no length (CONTENT_LENGTH); no connection was tried\n"},
        {"a body that is no form",
         {{"QUERY_STRING", kLogin},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "text/plain"},
          {"CONTENT_LENGTH", "10"}},
         "cmd=delete",
         refused + "a POST must carry form data (application/x-www-form-urlencoded); "
                   "no connection was tried\n"},
        // A HEAD request with cmd=delete once emptied a mailbox: only GET and POST run a session.
        {"a HEAD request",
         {{"QUERY_STRING", kLogin + "&cmd=delete"}, {"REQUEST_METHOD", "HEAD"}},
         "",
         refused + "only GET and POST requests run a session; no connection was tried\n"},
        {"a PUT of a form",
         {{"QUERY_STRING", kLogin + "&cmd=delete"},
          {"REQUEST_METHOD", "PUT"},
          {"CONTENT_TYPE", kForm},
          {"CONTENT_LENGTH", "10"}},
         "cmd=delete",
         refused + "only GET and POST requests run a session; no connection was tried\n"},
        // A configuration mistake is said, not replaced by a guess.
        {"a time limit that is no number",
         {{"QUERY_STRING", kLogin}, {"MAILBROOM_CGI_TIMEOUT", "30s"}},
         "",
         refused + "MAILBROOM_CGI_TIMEOUT in the web server's configuration is not a number of "
                   "seconds from 0 to 86400; no connection was tried\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = runMailbroom({}, RunOptions{c.env, c.input});
        EXPECT_EQ(run.out, kHeader + c.page);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_FALSE(pop3.wasContacted());
        EXPECT_FALSE(other.wasContacted());
    }
}

namespace {

const std::string kPageHeader = "Content-Type: text/html; charset=utf-8\n\n";

// The text of the page's one-line outcome.
std::string outcomeOf(const std::string& page) {
    const size_t start = page.find("<h1 class=\"outcome ");
    if (start == std::string::npos)
        return "(no outcome)";
    const size_t text = page.find('>', start) + 1;
    return page.substr(text, page.find("</h1>", text) - text);
}

} // namespace

// The greeting and the user name carry markup and quotes: the page shows them as text.
TEST_F(CgiRun, TheResultPageEscapesServerTextAndTheRequest) {
    FakePop3Server server("+OK <script>alert(\"x\")</script> it's 'ready'\r\n",
                          mailboxResponder({sampleMessage("a"), sampleMessage("b")},
                                           {{"USER <b>\"al'ice</b>", "+OK\r\n"}}),
                          kPop3Port);
    const RunResult run =
        get("format=html&security=plain&verbose=on&popserver=127.0.0.1&poppasswd=secret"
            "&popusername=%3Cb%3E%22al%27ice%3C%2Fb%3E");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(kPageHeader + "<!DOCTYPE html>", 0), 0u) << run.out;
    EXPECT_EQ(outcomeOf(run.out), "2 messages in the mailbox");
    EXPECT_NE(run.out.find("Banner: +OK &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; "
                           "it&#39;s &#39;ready&#39;\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Mailbox: &lt;b&gt;&quot;al&#39;ice&lt;/b&gt; at 127.0.0.1"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("<script"), std::string::npos);
    EXPECT_EQ(run.out.find("<b>"), std::string::npos);
    EXPECT_EQ(server.received(), (Lines{"USER <b>\"al'ice</b>", "PASS secret", "STAT", "QUIT"}));
}

TEST_F(CgiRun, TheResultPageSaysWhatWasDeleted) {
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a"), sampleMessage("b")}),
                          kPop3Port);
    const RunResult run = get(kLogin + "&security=plain&cmd=delete&confirm=yes&format=html");
    EXPECT_EQ(outcomeOf(run.out), "2 messages deleted") << run.out;
    EXPECT_NE(run.out.find("<pre>Deleting 2 messages in mailbox\n</pre>"), std::string::npos)
        << run.out;
    EXPECT_EQ(server.received(), kDeleted);
}

// TLS is asked for with the form's choice: the run goes to the POP3S port, 995, and a server
// there that speaks no TLS gets nothing of the login.
TEST_F(CgiRun, TheFormsTlsChoiceGoesToPort995) {
    FakePop3Server plain("+OK\r\n", mailboxResponder(std::vector<std::string>{}), 995);
    const RunResult run = get(kLogin + "&security=tls&format=html");
    EXPECT_EQ(outcomeOf(run.out), "Could not reach 127.0.0.1") << run.out;
    // What came was a TLS handshake record (RFC 8446, 5.1), and nothing of the login.
    const Lines received = plain.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().rfind("\x16\x03", 0), 0u);
    for (const std::string& line : received)
        EXPECT_EQ(line.find("secret"), std::string::npos);
}

// STARTTLS is asked for with the form's choice: on port 110, a server that does not offer STLS
// gets nothing of the login.
TEST_F(CgiRun, TheFormsStarttlsChoiceAsksForStls) {
    FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a")}), kPop3Port);
    const RunResult run = get(kLogin + "&security=starttls&format=html");
    EXPECT_EQ(outcomeOf(run.out), "Could not reach 127.0.0.1") << run.out;
    EXPECT_NE(run.out.find("Mailbox: alice at 127.0.0.1 (STARTTLS)"), std::string::npos);
    const Lines received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), "CAPA");
    for (const std::string& line : received)
        EXPECT_EQ(line.find("secret"), std::string::npos);
}

// Refused before any connection, with the result page too: the outcome is the refusal.
TEST_F(CgiRun, RefusesWhatTheAdministratorOrTheFormDoesNotAllow) {
    Listener pop3(kPop3Port), pop3s(995);
    ASSERT_TRUE(pop3.ok() && pop3s.ok());
    const std::string notListed = "Refused the server: it is not one of the servers this page "
                                  "may reach; no connection was tried";
    struct Case {
        const char* name;
        std::string servers; // MAILBROOM_CGI_SERVERS; "-" leaves it unset
        std::string query;
        std::string outcome;
    };
    const Case cases[] = {
        {"a server not in the list", "pop.example.org 127.0.0.2", kLogin, notListed},
        // The list names TLS only; the form asks for plain POP3.
        {"the wrong scheme", "pop3s://127.0.0.1", kLogin + "&security=plain", notListed},
        // A name is not looked up to compare it with an address.
        {"a name for a listed address", "127.0.0.1",
         "popserver=localhost&popusername=a&poppasswd=b", notListed},
        {"an empty list", "", kLogin, notListed},
        {"a list with a port", "127.0.0.1:110", kLogin,
         "Refused the request: MAILBROOM_CGI_SERVERS, set in the web server&#39;s configuration, "
         "is not a list of servers (&quot;127.0.0.1:110&quot; names a port; the form uses the "
         "default ports); no connection was tried"},
        {"a choice the form does not offer", "-", kLogin + "&security=starttls-maybe",
         "Refused the request: the connection must be &quot;tls&quot;, &quot;starttls&quot; or "
         "&quot;plain&quot;; no connection was tried"},
        {"a delete without the tick", "-", kLogin + "&cmd=delete",
         "Nothing was deleted: tick the box that confirms the deletion; no connection was tried"},
        {"a delete with another tick", "-", kLogin + "&cmd=delete&confirm=on",
         "Nothing was deleted: tick the box that confirms the deletion; no connection was tried"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env{{"QUERY_STRING", c.query + "&format=html"}, {"REQUEST_METHOD", "GET"}};
        if (c.servers != "-")
            env["MAILBROOM_CGI_SERVERS"] = c.servers;
        const RunResult run = runMailbroom({}, RunOptions{env, ""});
        EXPECT_EQ(run.out.rfind(kPageHeader, 0), 0u);
        EXPECT_EQ(outcomeOf(run.out), c.outcome);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_FALSE(pop3.wasContacted());
        EXPECT_FALSE(pop3s.wasContacted());
    }
}

// The administrator's list lets through what it names, as it names it; the text page is the
// one it always was.
TEST_F(CgiRun, AListedServerIsReached) {
    for (const char* servers : {"127.0.0.1", "pop.example.org,pop3://127.0.0.1", "  127.0.0.1\n"}) {
        SCOPED_TRACE(servers);
        FakePop3Server server("+OK\r\n", mailboxResponder({sampleMessage("a")}), kPop3Port);
        const RunResult run = runMailbroom(
            {}, RunOptions{{{"QUERY_STRING", kLogin}, {"MAILBROOM_CGI_SERVERS", servers}}, ""});
        EXPECT_EQ(run.out, kHeader + "Found 1 messages in mailbox\n");
        EXPECT_EQ(server.received(), kCounted);
    }
    const RunResult refused = runMailbroom(
        {}, RunOptions{{{"QUERY_STRING", kLogin}, {"MAILBROOM_CGI_SERVERS", "127.0.0.2"}}, ""});
    EXPECT_EQ(refused.out, kHeader + "Refused the server: it is not one of the servers this page "
                                     "may reach; no connection was tried\n");
}

// The form's age and size limits reach the run as --older-than and --keep-under: the walk's
// heading names them. Only the heading and the login are asserted: which messages the limits
// take is the walk's to decide, and its own tests show it.
TEST_F(CgiRun, TheFormsAgeAndSizeLimitsReachTheRun) {
    struct Case {
        const char* name;
        Env env; // besides QUERY_STRING, GET when empty
        std::string query;
        std::string input; // a form body, posted when not empty
        std::string heading;
    };
    const Case cases[] = {
        // Days become an age in days, as --older-than=30d gives it.
        {"an age",
         {},
         kLogin + "&cmd=delete&older_than=30",
         "",
         "Filtering 2 messages in mailbox: --older-than=30d\n"},
        // Seven days are a week, as the heading writes it.
        {"an age of a week",
         {},
         kLogin + "&cmd=delete&older_than=7",
         "",
         "Filtering 2 messages in mailbox: --older-than=1w\n"},
        // MB are MiB: 5 of them are 5242880 bytes.
        {"a size",
         {},
         kLogin + "&cmd=delete&keep_under=5",
         "",
         "Filtering 2 messages in mailbox: --keep-under=5242880\n"},
        // Both, posted with the result page and its tick, as the form sends them.
        {"both, from the form",
         {},
         "",
         kLogin + "&cmd=delete&confirm=yes&format=html&security=plain&older_than=30&keep_under=1",
         "Filtering 2 messages in mailbox: --older-than=30d --keep-under=1048576\n"},
        // A name is decoded like a value: an escaped "_" or letter is the same field.
        {"an escaped name",
         {},
         kLogin + "&cmd=delete&older%5Fthan=30",
         "",
         "Filtering 2 messages in mailbox: --older-than=30d\n"},
        {"an escaped letter, posted",
         {},
         "",
         kLogin + "&cmd=delete&%6Beep_under=5",
         "Filtering 2 messages in mailbox: --keep-under=5242880\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(
            "+OK\r\n",
            mailboxResponder({sampleMessage("a"), sampleMessage("b")}, {{"STAT", "+OK 2 300\r\n"}}),
            kPop3Port);
        Env env = c.input.empty() ? Env{{"QUERY_STRING", c.query}, {"REQUEST_METHOD", "GET"}}
                                  : formPost(c.query, c.input.size());
        const RunResult run = runMailbroom({}, RunOptions{env, c.input});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find(c.heading), std::string::npos) << run.out;
        const Lines received = server.receivedAfterCapa();
        ASSERT_GE(received.size(), 3u);
        EXPECT_EQ(Lines(received.begin(), received.begin() + 3),
                  (Lines{"USER alice", "PASS secret", "STAT"}));
    }
}

// The form's age is judged as the command line's: by the head's Received date, so that a request
// deletes the old message and keeps the new one.
TEST_F(CgiRun, TheFormsAgeDeletesOnlyTheOldMessages) {
    const std::string old = "Received: from a by b; Mon, 1 Jan 2001 10:00:00 +0000\r\n";
    const std::string ahead = "Received: from a by b; Sun, 1 Jan 2040 10:00:00 +0000\r\n";
    auto box = std::make_shared<FakeMailbox>();
    // The second arrived (by its topmost Received field) years ahead: never old.
    box->messages = {old + sampleMessage("old"), ahead + old + sampleMessage("ahead")};
    FakePop3Server server("+OK\r\n", mailboxResponder(box), kPop3Port);
    RunOptions options;
    options.env = {{"QUERY_STRING", kLogin + "&cmd=delete&older_than=30"},
                   {"REQUEST_METHOD", "GET"}};
    const RunResult run = runMailbroom({}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(box->removed, (std::set<int>{1}));
}

// An age or size the run cannot take, or one sent with a count, refuses the whole request before
// any connection, on either page.
TEST_F(CgiRun, RefusesAnAgeOrSizeItCannotTake) {
    Listener pop3(kPop3Port), pop3s(995);
    ASSERT_TRUE(pop3.ok() && pop3s.ok());
    const std::string age = "Refused the request: the age (older_than) must be a whole number of "
                            "days from 1 to 36500; no connection was tried";
    const std::string size = "Refused the request: the mailbox size (keep_under) must be a whole "
                             "number of MB from 1 to 1048576; no connection was tried";
    const std::string counting = "Refused the request: the age and the mailbox size (older_than, "
                                 "keep_under) choose what a deletion takes, but the request asks "
                                 "only to count (cmd is not delete); no connection was tried";
    const std::string repeated = "Refused the request: the age (older_than) is given more than "
                                 "once; no connection was tried";
    const std::string misspelled = "Refused the request: a field spelled like ";
    const std::string misspelledAge =
        misspelled + "the age (older_than), but not as the form spells it, was given; no "
                     "connection was tried";
    const std::string misspelledSize =
        misspelled + "the mailbox size (keep_under), but not as the form spells it, was given; no "
                     "connection was tried";
    struct Case {
        const char* name;
        std::string query;
        std::string line; // the page's one line
    };
    const Case cases[] = {
        {"an age of zero days", kLogin + "&cmd=delete&older_than=0", age},
        {"an age with a unit", kLogin + "&cmd=delete&older_than=30d", age},
        {"a negative size", kLogin + "&cmd=delete&keep_under=-5", size},
        {"a size over 1 TiB", kLogin + "&cmd=delete&keep_under=1048577", size},
        // A good age does not go ahead alone when the size beside it is bad.
        {"a good age, a bad size", kLogin + "&cmd=delete&older_than=30&keep_under=5%2C5", size},
        // A count with an age would only judge the messages: refused, not a dry run.
        {"an age with a count", kLogin + "&cmd=status&older_than=30", counting},
        {"a size without cmd", kLogin + "&keep_under=5", counting},
        // Refused even without a server: the value is what to fix.
        {"no server", "popusername=a&poppasswd=b&cmd=delete&older_than=x", age},
        // Each of these once dropped the limit and deleted every message. An escape that gives
        // a NUL, or no escape at all, used to cut the value to nothing, which counted as unset.
        {"an escaped NUL before the age", kLogin + "&cmd=delete&older_than=%0030", age},
        {"a bad escape before the age", kLogin + "&cmd=delete&older_than=%%33", age},
        {"an escaped NUL before the size", kLogin + "&cmd=delete&keep_under=%001", size},
        {"a bad escape at the end", kLogin + "&cmd=delete&older_than=30%", age},
        // The first, empty value won.
        {"an empty age, then one", kLogin + "&cmd=delete&older_than=&older_than=30", repeated},
        {"the age twice", kLogin + "&cmd=delete&older_than=30&older_than=30", repeated},
        // A name that is not the form's was ignored.
        {"the age in capitals", kLogin + "&cmd=delete&OLDER_THAN=30", misspelledAge},
        {"the command line's spelling", kLogin + "&cmd=delete&keep-under=5", misspelledSize},
        {"without the underscore", kLogin + "&cmd=delete&keepunder=5", misspelledSize},
        {"after a semicolon", kLogin + "&cmd=delete&verbose=on;older_than=30", misspelledAge},
        {"a misspelled age with a count", kLogin + "&cmd=status&Older_Than=30", misspelledAge},
        // Named and empty, as the form once sent a blank field: no limit to take, so none to drop.
        {"an empty age", kLogin + "&cmd=delete&older_than=", age},
        {"both empty", kLogin + "&cmd=delete&older_than=&keep_under=", age},
        {"a name without a value", kLogin + "&cmd=delete&keep_under", size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult text = get(c.query);
        EXPECT_EQ(text.out, kHeader + c.line + "\n");
        EXPECT_EQ(text.exitStatus, 0);
        // The result page says the same, with the tick given: the refusal is not the tick's.
        const RunResult page = get(c.query + "&format=html&confirm=yes&security=plain");
        EXPECT_EQ(outcomeOf(page.out), c.line);
        EXPECT_FALSE(pop3.wasContacted());
        EXPECT_FALSE(pop3s.wasContacted());
    }
}

// A request for a mailbox that another run holds (its lock taken here, as that run would hold it,
// in the folder the web server names with XDG_RUNTIME_DIR) ends with one line and reaches no
// server; the page says so without the lock file's path.
TEST_F(CgiRun, AMailboxInUseIsNotReached) {
    Listener listener(kPop3Port);
    ASSERT_TRUE(listener.ok());
    ScratchDir runtime("cgi-lock");
    const std::string dir = runtime.path() + "/mailbroom";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const int held =
        open((dir + "/alice@127.0.0.1%3A110.running").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const RunResult run = runMailbroom({}, RunOptions{{{"QUERY_STRING", kLogin + "&cmd=delete"},
                                                       {"REQUEST_METHOD", "GET"},
                                                       {"XDG_RUNTIME_DIR", runtime.path()}},
                                                      ""});
    close(held);
    EXPECT_EQ(run.out, kHeader + "another run holds the mailbox alice@127.0.0.1:110: try again "
                                 "later; no connection was tried\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(listener.wasContacted());
}

namespace {

const std::string kOld = "Received: from a by b; Mon, 1 Jan 2001 10:00:00 +0000\r\n";
const std::string kAhead = "Received: from a by b; Sun, 1 Jan 2040 10:00:00 +0000\r\n";

// A server's behaviour, the request that meets it, and what the result page says first.
struct HeadlineCase {
    const char* name;
    std::vector<std::string> messages;
    std::string query; // after the login; the page, its tick and plain POP3 are added
    std::map<int, int> refuseDele;
    std::map<std::string, std::string> overrides;
    std::string closeAfter;
    NetworkFault fault;
    Env env;              // besides the request's
    std::string headline; // escaped as the page shows it
    std::string limits;   // the page's line of limits, "" for none
};

void PrintTo(const HeadlineCase& c, std::ostream* os) {
    *os << c.name;
}

class CgiHeadline : public CgiRun, public testing::WithParamInterface<HeadlineCase> {};

} // namespace

// The page's one line says what the run did, whatever the run printed, for every kind of run.
TEST_P(CgiHeadline, SaysWhatTheRunDid) {
    const HeadlineCase& c = GetParam();
    auto box = std::make_shared<FakeMailbox>();
    box->messages = c.messages;
    box->refuseDele = c.refuseDele;
    box->overrides = c.overrides;
    box->closeAfter = c.closeAfter;
    FakePop3Server server("+OK a slow server takes its time to say hello\r\n",
                          mailboxResponder(box), kPop3Port, c.fault);
    Env env{{"QUERY_STRING", kLogin + c.query + "&format=html&confirm=yes&security=plain"},
            {"REQUEST_METHOD", "GET"}};
    env.insert(c.env.begin(), c.env.end());
    const RunResult run = runMailbroom({}, RunOptions{env, ""});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(outcomeOf(run.out), c.headline) << run.out;
    const std::string limits = "<p class=\"limits\">" + c.limits + "</p>";
    EXPECT_EQ(run.out.find(limits) != std::string::npos, !c.limits.empty()) << run.out;
}

const std::string kAge = "Only mail older than 30 days";

const HeadlineCase kHeadlineCases[] = {
    {"Count",
     {sampleMessage("a"), sampleMessage("b")},
     "",
     {},
     {},
     "",
     {},
     {},
     "2 messages in the mailbox",
     ""},
    {"DeleteAll",
     {sampleMessage("a"), sampleMessage("b")},
     "&cmd=delete",
     {},
     {},
     "",
     {},
     {},
     "2 messages deleted",
     ""},
    {"LimitedDeletion",
     {kOld + sampleMessage("old"), kAhead + sampleMessage("new")},
     "&cmd=delete&older_than=30",
     {},
     {},
     "",
     {},
     {},
     "1 of 2 messages deleted",
     kAge},
    {"NothingSelected",
     {kAhead + sampleMessage("a"), kAhead + sampleMessage("b")},
     "&cmd=delete&older_than=30",
     {},
     {},
     "",
     {},
     {},
     "No message was selected: all 2 messages kept",
     kAge},
    // The size is said in the form's MB, whatever the session's lines say in bytes.
    {"NothingOverTheSize",
     {sampleMessage("a"), sampleMessage("b")},
     "&cmd=delete&keep_under=1",
     {},
     {},
     "",
     {},
     {},
     "No message was selected: all 2 messages kept",
     "Only the oldest mail until the mailbox is under 1 MB"},
    {"RefusedDele",
     {sampleMessage("a"), sampleMessage("b"), sampleMessage("c")},
     "&cmd=delete",
     {{2, 1}},
     {},
     "",
     {},
     {},
     "1 of 3 messages deleted: the server refused to delete message 2",
     ""},
    {"RefusedDeleLimited",
     {kOld + sampleMessage("a"), kOld + sampleMessage("b")},
     "&cmd=delete&older_than=30",
     {{2, 1}},
     {},
     "",
     {},
     {},
     "1 of 2 messages deleted: the server refused to delete message 2",
     kAge},
    {"RefusedTop",
     {kOld + sampleMessage("a"), kOld + sampleMessage("b")},
     "&cmd=delete&older_than=30",
     {},
     {{"TOP 1 0", "-ERR no heads today\r\n"}},
     "",
     {},
     {},
     "1 of 2 messages deleted; 1 message kept, since the server did not show its head",
     kAge},
    {"QuitUnansweredAfterDeletions",
     {kOld + sampleMessage("old"), kAhead + sampleMessage("new")},
     "&cmd=delete&older_than=30",
     {},
     {},
     "QUIT",
     {},
     {},
     "No answer to QUIT from 127.0.0.1: the deletions may or may not have been made",
     kAge},
    {"QuitRefusedOnACount",
     {sampleMessage("a"), sampleMessage("b")},
     "",
     {},
     {{"QUIT", "-ERR not now\r\n"}},
     "",
     {},
     {},
     "2 messages in the mailbox, but the server refused to end the session: -ERR not now",
     ""},
    {"LoginRefused",
     {sampleMessage("a")},
     "&cmd=delete",
     {},
     {{"PASS secret", "-ERR [AUTH] no\r\n"}},
     "",
     {},
     {},
     "The server refused this user name and password",
     ""},
    {"LostConnection",
     {sampleMessage("a")},
     "&cmd=delete",
     {},
     {},
     "STAT",
     {},
     {},
     "The connection to 127.0.0.1 was lost before QUIT; nothing was deleted",
     ""},
    // A byte every fifth of a second, while the whole line has a second: a time-out.
    {"GreetingTricklesPastItsLimit",
     {sampleMessage("a")},
     "&cmd=delete",
     {},
     {},
     "",
     NetworkFault{SIZE_MAX, false, 200},
     {{"MAILBROOM_CGI_TIMEOUT", "1"}},
     "Gave up on 127.0.0.1: it did not answer in time; nothing was deleted",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CgiHeadline, testing::ValuesIn(kHeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// MAILBROOM_CGI_MAX_TIME bounds the whole request: a form body that trickles in over most of it
// leaves the session only the rest, not a whole limit of its own. The server never says a word,
// so the run ends at the request's limit; without the shared limit it would end a whole limit
// after the body. The bound asserted lies between the two, far from either.
TEST_F(CgiRun, ATrickledBodyAndTheSessionShareTheWholeRequestsLimit) {
    constexpr int kMaxTime = 10;
    constexpr int kPieceGapMs = 500;
    FakePop3Server silent(
        "", [](const std::string&) { return std::optional<std::string>(""); }, kPop3Port);
    const std::string body = kLogin + "&cmd=delete";
    Env env = formPost("", body.size());
    env["MAILBROOM_CGI_MAX_TIME"] = std::to_string(kMaxTime);
    RunOptions options{env, body.substr(0, 1)};
    // The rest of the body a piece every half second, over four fifths of the limit.
    const size_t pieces = static_cast<size_t>(kMaxTime * 1000 * 4 / 5 / kPieceGapMs);
    const size_t each = (body.size() - 1 + pieces - 1) / pieces;
    for (size_t at = 1; at < body.size(); at += each)
        options.laterPieces.push_back(body.substr(at, each));
    options.pieceGapMs = kPieceGapMs;
    options.timeoutSeconds = 60;
    const auto started = std::chrono::steady_clock::now();
    const RunResult run = runMailbroom({}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, kHeader + "Gave up on 127.0.0.1: the whole run is limited to " +
                           std::to_string(kMaxTime) + " seconds\n");
    // The body took four fifths of the limit: a session with a limit of its own ends after 1.8
    // limits, one that shares it after one. The bound, 1.3 limits, leaves three seconds for a
    // slow machine to start and end the program, and five to the fault. The waits are the
    // program's deadlines, not its work, so a slower machine adds only its start and end.
    EXPECT_LT(took, std::chrono::milliseconds(kMaxTime * 1000 * 13 / 10));
    EXPECT_EQ(silent.received(), Lines{});
}
