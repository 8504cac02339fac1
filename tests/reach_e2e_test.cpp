// The built program against the servers people have: a port 110 that takes passwords only after
// STLS (RFC 2595), logins with SASL (RFC 5034: PLAIN, XOAUTH2, OAUTHBEARER) whose tokens a real
// Dovecot checks against an introspection endpoint on loopback, and servers reached over IPv6.
// The scripted fake server plays what a real one will not: no STLS, a refused one, bytes
// injected after it, and the exact SASL exchanges.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "private_network.h"
#include "run_program.h"
#include "test_ca.h"
#include "token_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

using Lines = std::vector<std::string>;

namespace {

// Dovecot counts a connection from an address to the same address as secure: listening on
// another loopback address than the client's (127.0.0.1) makes it refuse plaintext logins as it
// does for everyone else.
constexpr const char* kInsecureAddress = "127.0.0.5";

RunOptions trusting(const TestCa& ca) {
    RunOptions options;
    options.env = ca.trustOnlyThis();
    return options;
}

bool sentLogin(const Lines& received) {
    for (const std::string& line : received)
        if (line.rfind("USER", 0) == 0 || line.rfind("PASS", 0) == 0 || line.rfind("AUTH", 0) == 0)
            return true;
    return false;
}

std::string base64(const std::string& bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// True when this machine has a working IPv6 loopback.
bool ipv6LoopbackWorks() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

// A hosting provider's port 110: Dovecot's default disable_plaintext_auth = yes, STLS offered.
class StartTlsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        ca = std::make_unique<TestCa>();
        dovecot = std::make_unique<Dovecot>(0, ca->issue("dovecot", "IP:127.0.0.5"),
                                            DovecotOptions{kInsecureAddress, false, ""});
        dovecot->seed({sampleMessage("one"), sampleMessage("two")});
    }

    RunResult run(std::vector<std::string> flags) {
        flags.insert(flags.end(), {dovecot->address(), Dovecot::kUser, Dovecot::kPassword});
        return runMailbroom(flags, trusting(*ca));
    }

    std::unique_ptr<TestCa> ca;
    std::unique_ptr<Dovecot> dovecot;
};

TEST_F(StartTlsTest, APlainLoginIsRefusedWithAHint) {
    const RunResult result = run({"-s"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.out, "login failed: -ERR [AUTH] Plaintext authentication disallowed on "
                          "non-secure (SSL/TLS) connections.\r\n"
                          "The server takes passwords only over TLS: use pop3s:// or --starttls\n");
    EXPECT_EQ(dovecot->messages().size(), 2u);
}

TEST_F(StartTlsTest, CountsAndThenEmptiesTheMailboxAfterStls) {
    const RunResult count = run({"--starttls", "-v", "-s"});
    EXPECT_EQ(count.exitStatus, 0) << count.err;
    EXPECT_EQ(count.err, "");
    EXPECT_EQ(count.out.rfind("127.0.0.5 = 127.0.0.5\nBanner: +OK", 0), 0u) << count.out;
    EXPECT_NE(count.out.find("\nFound 2 messages in mailbox\n"), std::string::npos) << count.out;

    const RunResult empty = run({"--starttls", "-d"});
    EXPECT_EQ(empty.exitStatus, 0) << empty.err;
    EXPECT_EQ(empty.out, "Deleting 2 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}

// The same port with a certificate for another name: STLS is agreed, the handshake refuses the
// certificate, and the login never goes out (the mailbox is untouched, no login failure shown).
TEST(StartTls, RefusesACertificateForAnotherNameBeforeTheLogin) {
    if (!Dovecot::available())
        GTEST_SKIP() << "dovecot is not installed";
    TestCa ca;
    Dovecot dovecot(0, ca.issue("dovecot", "DNS:mail.example.org"),
                    DovecotOptions{kInsecureAddress, false, ""});
    dovecot.seed({sampleMessage("one")});
    const RunResult run =
        runMailbroom({"--starttls", "-d", dovecot.address(), "alice", "secret"}, trusting(ca));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "The certificate of 127.0.0.5 is for another name: check the server name\n"
                       "Unable to open connection to " +
                           dovecot.address() + "\n");
    EXPECT_EQ(dovecot.messages().size(), 1u);
}

// Servers that must not get the login: what the run says, and that only CAPA (and STLS) reached
// them.
struct StlsCase {
    const char* name;
    Lines script;       // the greeting, then one reply per line received
    std::string reason; // the line before "Unable to open connection"; ADDR stands for the server
    Lines received;
};

void PrintTo(const StlsCase& c, std::ostream* os) {
    *os << c.name;
}

class StlsRefusal : public testing::TestWithParam<StlsCase> {};

TEST_P(StlsRefusal, SendsNothingOfTheLogin) {
    const StlsCase& c = GetParam();
    FakePop3Server server(c.script);
    const RunResult run = runMailbroom({"--starttls", "-d", server.address(), "alice", "secret"});
    std::string reason = c.reason;
    if (const size_t addr = reason.find("ADDR"); addr != std::string::npos)
        reason.replace(addr, 4, server.address());
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, reason + "Unable to open connection to " + server.address() + "\n");
    const Lines received = server.received();
    EXPECT_EQ(received, c.received);
    EXPECT_FALSE(sentLogin(received));
}

const StlsCase kStlsCases[] = {
    {"NotOffered",
     {"+OK ready\r\n", "+OK\r\nTOP\r\nUSER\r\nSASL PLAIN\r\n.\r\n"},
     "ADDR does not offer STLS: nothing of the login was sent without TLS\n",
     {"CAPA"}},
    // A server from before RFC 2449 knows no CAPA: it offers no STLS either.
    {"NoCapa",
     {"+OK ready\r\n", "-ERR unknown command\r\n"},
     "ADDR does not offer STLS: nothing of the login was sent without TLS\n",
     {"CAPA"}},
    {"Refused",
     {"+OK ready\r\n", "+OK\r\nstls\r\n.\r\n", "-ERR [SYS/TEMP] TLS unavailable\r\n"},
     "ADDR refused STLS: -ERR [SYS/TEMP] TLS unavailable\r\n",
     {"CAPA", "STLS"}},
    // Bytes right behind the "+OK" came before any TLS: taken as a reply they would answer the
    // next command of the protected session.
    {"BytesAfterTheAgreement",
     {"+OK ready\r\n", "+OK\r\nSTLS\r\n.\r\n", "+OK begin TLS\r\n+OK injected\r\n"},
     "127.0.0.1 sent data after agreeing to STLS, before the TLS handshake: refused to start TLS "
     "over it\n",
     {"CAPA", "STLS"}},
};

INSTANTIATE_TEST_SUITE_P(Table, StlsRefusal, testing::ValuesIn(kStlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartTls, IsRefusedWithImplicitTls) {
    const RunResult run =
        runMailbroom({"--starttls", "-s", "pop3s://127.0.0.1:9", "alice", "secret"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              mailbroomPath() +
                  ": --starttls is for a plain POP3 port; pop3s:// is TLS from the start\n");
}

// Dovecot with an oauth2 passdb whose token check is an introspection endpoint on loopback, and a
// password file for PLAIN.
class SaslDovecotTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        endpoint = std::make_unique<TokenEndpoint>(kGoodToken, Dovecot::kUser);
        dovecot = std::make_unique<Dovecot>(0, std::nullopt,
                                            DovecotOptions{"127.0.0.1", true, endpoint->url()});
        dovecot->seed({sampleMessage("one"), sampleMessage("two")});
    }

    RunResult run(const std::string& auth, const std::string& mode, const std::string& secret) {
        return runMailbroom({"--auth=" + auth, mode, dovecot->address(), Dovecot::kUser, secret});
    }

    static constexpr const char* kGoodToken = "ya29.good-token";
    std::unique_ptr<TokenEndpoint> endpoint;
    std::unique_ptr<Dovecot> dovecot;
};

TEST_F(SaslDovecotTest, AGoodTokenCountsAndDeletes) {
    const RunResult count = run("xoauth2", "-s", kGoodToken);
    EXPECT_EQ(count.exitStatus, 0) << count.err;
    EXPECT_EQ(count.out, "Found 2 messages in mailbox\n");

    const RunResult empty = run("oauthbearer", "-d", kGoodToken);
    EXPECT_EQ(empty.exitStatus, 0) << empty.err;
    EXPECT_EQ(empty.out, "Deleting 2 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}

// Dovecot words the status of its challenge after the mechanism's habits: an HTTP code for
// XOAUTH2, RFC 6750's error code for OAUTHBEARER.
TEST_F(SaslDovecotTest, ABadTokenIsRefusedWithTheStatusOfTheChallenge) {
    const std::pair<const char*, const char*> cases[] = {{"xoauth2", "401"},
                                                         {"oauthbearer", "invalid_token"}};
    for (const auto& [mechanism, status] : cases) {
        const RunResult refused = run(mechanism, "-d", "expired-token");
        EXPECT_EQ(refused.exitStatus, 3) << mechanism;
        EXPECT_EQ(refused.out, std::string("login failed: -ERR [AUTH] Authentication failed. "
                                           "(status ") +
                                   status + ")\n")
            << mechanism;
    }
    EXPECT_EQ(dovecot->messages().size(), 2u);
}

TEST_F(SaslDovecotTest, PlainLogsInAgainstThePasswordFile) {
    const RunResult good = run("plain", "-s", Dovecot::kPassword);
    EXPECT_EQ(good.exitStatus, 0) << good.err;
    EXPECT_EQ(good.out, "Found 2 messages in mailbox\n");
    const RunResult bad = run("plain", "-s", "wrong");
    EXPECT_EQ(bad.exitStatus, 3);
    EXPECT_EQ(bad.out, "login failed: -ERR [AUTH] Authentication failed.\r\n");
}

// The exact SASL exchanges: what goes out for each reply of the server.
struct SaslCase {
    const char* name;
    const char* auth;
    std::string password;
    Lines script; // the greeting, then one reply per line received
    Lines received;
    std::string out;
    std::string err;
    int exitStatus;
};

void PrintTo(const SaslCase& c, std::ostream* os) {
    *os << c.name;
}

class SaslExchange : public testing::TestWithParam<SaslCase> {};

TEST_P(SaslExchange, SendsWhatTheMechanismPrescribes) {
    const SaslCase& c = GetParam();
    FakePop3Server server(c.script);
    const RunResult run = runMailbroom(
        {std::string("--auth=") + c.auth, "-s", server.address(), "alice", c.password});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(server.received(), c.received);
}

const std::string kLongToken(300, 't');
// {"status":"401","schemes":"bearer"}
const std::string kErrorChallenge = "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n";
const std::string kOAuthCapa = "+OK\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\n.\r\n";

const SaslCase kSaslCases[] = {
    // The credentials ride in the AUTH command (RFC 5034). Capability and mechanism names are
    // read without regard to case.
    {"PlainInitialResponse",
     "plain",
     "secret",
     {"+OK\r\n", "+OK\r\nSasl login plain\r\n.\r\n", "+OK logged in\r\n", "+OK 0 0\r\n",
      "+OK bye\r\n"},
     {"CAPA", "AUTH PLAIN AGFsaWNlAHNlY3JldA==", "STAT", "QUIT"},
     "Found 0 messages in mailbox\n",
     "",
     0},
    {"XOAuth2InitialResponse",
     "xoauth2",
     "good-token",
     {"+OK\r\n", kOAuthCapa, "+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
     {"CAPA", "AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBnb29kLXRva2VuAQE=", "STAT", "QUIT"},
     "Found 0 messages in mailbox\n",
     "",
     0},
    // An error challenge is answered with a single ^A (RFC 7628), and its status shown.
    {"OAuthBearerErrorChallenge",
     "oauthbearer",
     "good-token",
     {"+OK\r\n", kOAuthCapa, kErrorChallenge, "-ERR [AUTH] Authentication failed.\r\n"},
     {"CAPA", "AUTH OAUTHBEARER bixhPWFsaWNlLAFhdXRoPUJlYXJlciBnb29kLXRva2VuAQE=", "AQ=="},
     "login failed: -ERR [AUTH] Authentication failed. (status 401)\n",
     "",
     3},
    // XOAUTH2 answers it with an empty line.
    {"XOAuth2ErrorChallenge",
     "xoauth2",
     "good-token",
     {"+OK\r\n", kOAuthCapa, kErrorChallenge, "-ERR [AUTH] Authentication failed.\r\n"},
     {"CAPA", "AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBnb29kLXRva2VuAQE=", ""},
     "login failed: -ERR [AUTH] Authentication failed. (status 401)\n",
     "",
     3},
    // A challenge that is no base64 JSON still gets its answer; there is no status to show.
    // A second challenge is cancelled ("*").
    {"ChallengeAfterChallenge",
     "xoauth2",
     "good-token",
     {"+OK\r\n", kOAuthCapa, "+ not base64!\r\n", "+ e30=\r\n", "-ERR cancelled\r\n"},
     {"CAPA", "AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBnb29kLXRva2VuAQE=", "", "*"},
     "login failed: -ERR cancelled\r\n",
     "",
     3},
    // A token too long for a 255-octet command follows the server's empty challenge instead.
    {"LongTokenAfterAnEmptyChallenge",
     "xoauth2",
     kLongToken,
     {"+OK\r\n", kOAuthCapa, "+ \r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
     {"CAPA", "AUTH XOAUTH2", base64("user=alice\1auth=Bearer " + kLongToken + "\1\1"), "STAT",
      "QUIT"},
     "Found 0 messages in mailbox\n",
     "",
     0},
    // A mechanism the server does not list: nothing of the login goes out.
    {"MechanismNotOffered",
     "xoauth2",
     "good-token",
     {"+OK\r\n", "+OK\r\nSASL PLAIN LOGIN\r\n.\r\n"},
     {"CAPA"},
     "",
     "The server does not offer AUTH XOAUTH2 (it offers PLAIN LOGIN); nothing of the login was "
     "sent\n",
     3},
    {"NoCapa",
     "plain",
     "secret",
     {"+OK\r\n", "-ERR what?\r\n"},
     {"CAPA"},
     "",
     "The server does not offer AUTH PLAIN (it lists no SASL mechanism); nothing of the login was "
     "sent\n",
     3},
};

INSTANTIATE_TEST_SUITE_P(Table, SaslExchange, testing::ValuesIn(kSaslCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -vv shows the AUTH command, never what it carries.
TEST(SaslVerbose, HidesTheCredentials) {
    FakePop3Server server({"+OK\r\n", kOAuthCapa, "+ \r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"});
    const RunResult run = runMailbroom(
        {"--auth=xoauth2", "-v", "-v", "-v", "-s", server.address(), "alice", kLongToken});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("Sent command: AUTH XOAUTH2\r\nSent command: <hidden>\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("ttt"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("dXNlcj1"), std::string::npos) << run.out;

    FakePop3Server short_({"+OK\r\n", kOAuthCapa, "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"});
    const RunResult shortRun =
        runMailbroom({"--auth=plain", "-vv", "-v", "-s", short_.address(), "alice", "secret"});
    EXPECT_NE(shortRun.out.find("Sent command: AUTH PLAIN <hidden>\r\n"), std::string::npos)
        << shortRun.out;
    EXPECT_EQ(shortRun.out.find("AGFsaWNl"), std::string::npos) << shortRun.out;
}

class Ipv6Test : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        if (!ipv6LoopbackWorks())
            GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    }
};

TEST_F(Ipv6Test, ReachesDovecotOnTheIpv6Loopback) {
    TestCa ca;
    Dovecot dovecot(0, ca.issue("dovecot", "IP:::1"), DovecotOptions{"::1", true, ""});
    dovecot.seed({sampleMessage("one")});

    const RunResult plain = runMailbroom({"-v", "-s", dovecot.address(), "alice", "secret"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(plain.out.rfind("::1 = ::1\nBanner: +OK", 0), 0u) << plain.out;
    EXPECT_NE(plain.out.find("\nFound 1 messages in mailbox\n"), std::string::npos) << plain.out;

    // The certificate must hold the IPv6 address itself.
    const RunResult tls = runMailbroom(
        {"-d", "pop3s://[::1]:" + std::to_string(dovecot.tlsPort()), "alice", "secret"},
        trusting(ca));
    EXPECT_EQ(tls.exitStatus, 0) << tls.err;
    EXPECT_EQ(tls.out, "Deleting 1 messages in mailbox\n");
    EXPECT_TRUE(dovecot.messages().empty());
}

// A name with no IPv4 address is reached on its IPv6 one; a name with both keeps its IPv4 one.
// glibc answers an IPv4 lookup of a name that /etc/hosts gives as ::1 with 127.0.0.1, so the
// IPv6-only name gets a unique local address of its own, on the loopback of a private network.
TEST_F(Ipv6Test, ReachesANameThatHasOnlyAnIpv6Address) {
    const std::string hosts = "fd00::5 v6only.test\n127.0.0.1 both.test\nfd00::5 both.test\n";
    const auto verdict = withPrivateHosts("fd00::5", hosts, [] {
        Dovecot dovecot(0, std::nullopt, DovecotOptions{"fd00::5", true, ""});
        dovecot.seed({sampleMessage("one")});
        const std::string port = std::to_string(dovecot.port());
        const RunResult v6 = runMailbroom({"-v", "-s", "v6only.test:" + port, "alice", "secret"});
        const RunResult both = runMailbroom({"-v", "-s", "both.test:" + port, "alice", "secret"});
        const bool ok = v6.exitStatus == 0 &&
                        v6.out.rfind("v6only.test = fd00::5\nBanner: +OK", 0) == 0 &&
                        both.out == "both.test = 127.0.0.1\n" && both.exitStatus == 2;
        if (!ok)
            std::fprintf(stderr, "v6: %d %s%s\nboth: %d %s%s\n", v6.exitStatus, v6.out.c_str(),
                         v6.err.c_str(), both.exitStatus, both.out.c_str(), both.err.c_str());
        return ok;
    });
    if (!verdict)
        GTEST_SKIP() << "no private network and mount namespace, or no IPv6 address for them";
    EXPECT_TRUE(*verdict);
}
