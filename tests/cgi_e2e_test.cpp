// The built program as a web server runs it: settings in QUERY_STRING or in a form POST on
// standard input, the page on standard output. The CGI run always connects to the POP3 port, so
// these tests run in a private network where the fake server can listen on port 110.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "private_network.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
const Lines kDeleted = {"USER alice", "PASS secret", "STAT", "DELE 1", "DELE 2", "QUIT"};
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
