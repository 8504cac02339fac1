// --server-info: what the server says of itself, against the scripted server (whose transcript
// shows that nothing but CAPA, the login, STAT and QUIT goes out) and against Dovecot, plain, with
// STLS and over pop3s://.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "run_program.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <memory>

using Lines = std::vector<std::string>;

namespace {

// A server that offers the capabilities users ask about, one of them with a control character
// that a terminal would act on; every command a client could send gets an answer, so that only
// the client decides what goes out.
FakePop3Server::Responder capableServer(const std::string& capa, const std::string& pass) {
    return [capa, pass](const std::string& line) -> std::optional<std::string> {
        if (line == "CAPA")
            return capa;
        if (line.rfind("USER ", 0) == 0)
            return "+OK\r\n";
        if (line.rfind("PASS ", 0) == 0)
            return pass;
        if (line == "STAT")
            return "+OK 3 300\r\n";
        if (line == "QUIT")
            return "+OK bye\r\n";
        return "+OK\r\n"; // DELE, RSET and all: never asked for
    };
}

const std::string kCapa = "+OK\r\nTOP\r\nUSER\r\nSASL PLAIN XOAUTH2\r\nEXPIRE 30\r\n"
                          "LOGIN-DELAY 900\r\nPIPELINING\r\nX-ODD \x1b]0;title\x07\r\n.\r\n";
const std::string kShownCapa = "Capability: TOP\nCapability: USER\nCapability: SASL PLAIN XOAUTH2\n"
                               "Capability: EXPIRE 30\nCapability: LOGIN-DELAY 900\n"
                               "Capability: PIPELINING\nCapability: X-ODD \x1b]0;title\x07\n";

} // namespace

struct InfoCase {
    const char* name;
    std::vector<std::string> credentials; // after the server: none, or user and password
    std::string capa;                     // the CAPA reply
    std::string pass;                     // the PASS reply
    int exitStatus;
    std::string out;
    Lines received;
};

void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(ServerInfo, ShowsTheServerAndSendsNoDele) {
    const InfoCase& c = GetParam();
    FakePop3Server server("+OK fake POP3 ready\r\n", capableServer(c.capa, c.pass));
    std::vector<std::string> args{"--server-info", server.address()};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    const RunResult run = runMailbroom(args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(server.received(), c.received);
}

const InfoCase kInfoCases[] = {
    // Without credentials: no login, no count. Every CAPA line is shown, as received off a
    // terminal (the terminal test covers the escaping).
    {"WithoutCredentials",
     {},
     kCapa,
     "",
     0,
     "Greeting: +OK fake POP3 ready\n" + kShownCapa,
     {"CAPA", "QUIT"}},
    // With them: the count line of -s too, and still no DELE.
    {"WithCredentials",
     {"alice", "secret"},
     kCapa,
     "+OK logged in\r\n",
     0,
     "Greeting: +OK fake POP3 ready\n" + kShownCapa + "Found 3 messages in mailbox\n",
     {"CAPA", "USER alice", "PASS secret", "STAT", "QUIT"}},
    // A refused login ends as it does for -s.
    {"WithAWrongPassword",
     {"alice", "wrong"},
     "+OK\r\nUSER\r\n.\r\n",
     "-ERR [AUTH] no\r\n",
     3,
     "Greeting: +OK fake POP3 ready\nCapability: USER\nlogin failed: -ERR [AUTH] no\r\n",
     {"CAPA", "USER alice", "PASS wrong"}},
    // A server of RFC 1939 alone.
    {"WithoutCapa",
     {},
     "-ERR unknown command\r\n",
     "",
     0,
     "Greeting: +OK fake POP3 ready\nCapabilities: none listed (CAPA refused: -ERR unknown "
     "command)\n",
     {"CAPA", "QUIT"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ServerInfo, testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A combination that would count or delete is refused before anything connects.
TEST(ServerInfoLine, RefusesWhatWouldCountOrDelete) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--server-info", "-d", "127.0.0.1:1", "u", "p"},
             {"--server-info", "-s", "127.0.0.1:1", "u", "p"},
             {"--server-info", "-egrep x", "127.0.0.1:1"},
             {"--server-info", "--match=^Subject: x", "127.0.0.1:1"},
             {"--server-info", "--keep-newest=3", "127.0.0.1:1"},
             {"--server-info", "--report=json", "127.0.0.1:1"},
         }) {
        SCOPED_TRACE(args[1]);
        const RunResult run = runMailbroom(args);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("--server-info deletes and counts nothing"), std::string::npos)
            << run.err;
    }
    // A user name without a password would be a login nobody can finish.
    const RunResult half = runMailbroom({"--server-info", "127.0.0.1:1", "alice"});
    EXPECT_EQ(half.exitStatus, 1);
    EXPECT_NE(half.err.find("--server-info logs in only with a password"), std::string::npos)
        << half.err;
}

class DovecotServerInfo : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        ca = std::make_unique<TestCa>();
        dovecot = std::make_unique<Dovecot>(0, ca->issue("dovecot", "DNS:localhost"));
        dovecot->seed({sampleMessage("one"), sampleMessage("two")});
    }

    RunResult run(std::vector<std::string> args) {
        RunOptions options;
        options.env = ca->trustOnlyThis();
        return runMailbroom(args, options);
    }
    std::string plain() const { return "localhost:" + std::to_string(dovecot->port()); }
    std::string tls() const { return "pop3s://localhost:" + std::to_string(dovecot->tlsPort()); }

    std::unique_ptr<TestCa> ca;
    std::unique_ptr<Dovecot> dovecot;
};

TEST_F(DovecotServerInfo, ShowsThePlainServer) {
    const RunResult result = run({"--server-info", plain()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.rfind("Greeting: +OK ", 0), 0u) << result.out;
    for (const char* line : {"\nCapability: TOP\n", "\nCapability: SASL PLAIN\n",
                             "\nCapability: STLS\n", "\nCapability: PIPELINING\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
    EXPECT_EQ(result.out.find("TLS:"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Found"), std::string::npos) << result.out;
}

// Over TLS the handshake's lines come after the greeting, and after STLS the capabilities are
// those the protected connection lists (no STLS any more). Logged in, the count follows; the
// mailbox keeps every message.
TEST_F(DovecotServerInfo, ShowsTheTlsAndCountsWhenLoggedIn) {
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{tls()}, std::vector<std::string>{"--starttls", plain()}}) {
        SCOPED_TRACE(how.back());
        std::vector<std::string> args{"--server-info"};
        args.insert(args.end(), how.begin(), how.end());
        args.insert(args.end(), {Dovecot::kUser, Dovecot::kPassword});
        const RunResult result = run(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        const size_t tlsLine = result.out.find("\nTLS: TLSv1.3, cipher ");
        EXPECT_EQ(result.out.rfind("Greeting: +OK ", 0), 0u) << result.out;
        EXPECT_NE(tlsLine, std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\nCertificate subject: CN=dovecot\nCertificate issuer: CN="),
                  std::string::npos)
            << result.out;
        EXPECT_GT(result.out.find("\nCapability: SASL PLAIN\n"), tlsLine) << result.out;
        EXPECT_EQ(result.out.find("Capability: STLS"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\nFound 2 messages in mailbox\n"), std::string::npos)
            << result.out;
    }
    EXPECT_EQ(dovecot->messages().size(), 2u);
}
