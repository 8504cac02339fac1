// The built program over POP3 with implicit TLS (RFC 8314): against a real Dovecot that presents a
// certificate from a throwaway authority, and against servers whose certificate or protocol must
// make it give up before anything of the login is sent. Every run is told which authority to trust
// (SSL_CERT_FILE, SSL_CERT_DIR), whatever the environment of the test run says.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "private_network.h"
#include "run_program.h"
#include "test_ca.h"
#include "tls_pop3_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using Lines = std::vector<std::string>;

namespace {

const std::string kGoodNames = "DNS:localhost,IP:127.0.0.1";

RunOptions trusting(const TestCa& ca) {
    RunOptions options;
    options.env = ca.trustOnlyThis();
    return options;
}

std::string pop3s(const std::string& host, uint16_t port) {
    return "pop3s://" + host + ":" + std::to_string(port);
}

bool sentLogin(const Lines& received) {
    return std::any_of(received.begin(), received.end(), [](const std::string& line) {
        return line.rfind("USER", 0) == 0 || line.rfind("PASS", 0) == 0;
    });
}

} // namespace

class DovecotTlsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        ca = std::make_unique<TestCa>();
        dovecot = std::make_unique<Dovecot>(0, ca->issue("dovecot", kGoodNames));
    }

    RunResult run(std::vector<std::string> flags, const std::string& host = "localhost") {
        flags.insert(flags.end(),
                     {pop3s(host, dovecot->tlsPort()), Dovecot::kUser, Dovecot::kPassword});
        return runMailbroom(flags, trusting(*ca));
    }

    std::unique_ptr<TestCa> ca;
    std::unique_ptr<Dovecot> dovecot;
};

TEST_F(DovecotTlsTest, CountsTheMailbox) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});
    const RunResult result = run({"-v", "-s"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The address line and the rest of the output are what they are without TLS.
    EXPECT_EQ(result.out.rfind("localhost = 127.0.0.1\nBanner: +OK", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nStatus: +OK 3 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nFound 3 messages in mailbox\n"), std::string::npos) << result.out;
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

// By address, the certificate's IP entry is what must match.
TEST_F(DovecotTlsTest, DeletesEveryMessageOfAServerGivenByAddress) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});
    const RunResult result = run({"-d"}, "127.0.0.1");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Deleting 3 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}

// The filter relay reads the TOP replies over TLS. A 70,000-byte header line spans several TLS
// records (16 KB each at most) and two pieces of the relay's line buffer; the spam mark comes
// after it, so the filter sees it only if every byte was relayed in order.
TEST_F(DovecotTlsTest, LetsAFilterJudgeEachHeadOverTls) {
    const std::string padded = "X-Padding: " + std::string(70000, 'p') + "\r\n";
    const std::string longSpam = padded + sampleMessage("SPAM offer");
    dovecot->seed(
        {sampleMessage("hello"), longSpam, sampleMessage("SPAM again"), sampleMessage("minutes")});
    const RunResult result = run({"-v", "-d", "-t1", "-egrep 'Subject: SPAM' >/dev/null"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    for (const char* line : {"Filter result for msg 1: keep\n", "Filter result for msg 2: delete\n",
                             "deleting msg #2\n", "Filter result for msg 3: delete\n",
                             "Filter result for msg 4: keep\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
    const auto left = dovecot->messages();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[0].find("Subject: hello"), std::string::npos);
    EXPECT_NE(left[1].find("Subject: minutes"), std::string::npos);
}

// A pipelined walk over TLS: the commands go out in TLS records written while the replies'
// records are read, and the outcome is exactly that of the walk one command at a time.
TEST_F(DovecotTlsTest, PipelinesAWalkOverTls) {
    std::vector<std::string> messages;
    for (int i = 1; i <= 300; ++i)
        messages.push_back(sampleMessage(i % 3 == 0 ? "SPAM offer" : "hello " + std::to_string(i)));
    dovecot->seed(messages);
    const RunResult result = run({"-d", "--match=^Subject: SPAM"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto left = dovecot->messages();
    EXPECT_EQ(left.size(), 200u);
    for (const std::string& message : left)
        EXPECT_EQ(message.find("Subject: SPAM"), std::string::npos);
    const RunResult rest = run({"-d"});
    EXPECT_EQ(rest.exitStatus, 0) << rest.err;
    EXPECT_TRUE(dovecot->messages().empty());
}

// The plain forms still reach the plain listener of the same server.
TEST_F(DovecotTlsTest, KeepsThePlainSchemePlain) {
    dovecot->seed({sampleMessage("one")});
    const RunResult result = runMailbroom(
        {"-s", "pop3://127.0.0.1:" + std::to_string(dovecot->port()), "alice", "secret"},
        trusting(*ca));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Found 1 messages in mailbox\n");
}

// A server whose certificate the program must refuse: what it says, and that the login never
// reached the server. The first row is the control: the same server with a good certificate does
// get the login, so the others would see it if it were sent.
struct CertificateCase {
    const char* name;
    bool foreignAuthority;     // signed by an authority the run does not trust
    const char* altNames;      // the certificate's subjectAltName
    TestCa::Validity validity; // current or expired
    const char* host;          // how the run names the server
    std::string err;           // the first line on standard error; "" for the control
};

void PrintTo(const CertificateCase& c, std::ostream* os) {
    *os << c.name;
}

class CertificateRefusal : public testing::TestWithParam<CertificateCase> {};

TEST_P(CertificateRefusal, SendsNothingOfTheLogin) {
    const CertificateCase& c = GetParam();
    TestCa trusted;
    TestCa foreign("someone else's CA");
    const TestCa& issuer = c.foreignAuthority ? foreign : trusted;
    const ServerIdentity identity = issuer.issue("server", c.altNames, c.validity);
    TlsPop3Server server(identity, mailboxResponder({sampleMessage("one")}));
    const std::string target = pop3s(c.host, server.port());

    const RunResult run = runMailbroom({"-s", target, "alice", "secret"}, trusting(trusted));
    if (c.err.empty()) {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, "Found 1 messages in mailbox\n");
        EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret", "STAT", "QUIT"}));
        return;
    }
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    std::string err = c.err;
    if (const size_t seen = err.find("%SEEN%"); seen != std::string::npos)
        err.replace(seen, 6, opensslFingerprint(identity.certFile));
    EXPECT_EQ(run.err, err + "Unable to open connection to " + target + "\n");
    EXPECT_EQ(server.received(), Lines{});
}

const CertificateCase kCertificateCases[] = {
    {"AGoodCertificate", false, "DNS:localhost,IP:127.0.0.1", TestCa::Validity::Current,
     "localhost", ""},
    {"AnUntrustedAuthority", true, "DNS:localhost,IP:127.0.0.1", TestCa::Validity::Current,
     "localhost",
     "The certificate of localhost is not trusted: no certificate authority known here issued "
     "it; trust its authority with --tls-trust-file=FILE, or check the certificate "
     "(--server-info shows it) and pin it with --tls-fingerprint=%SEEN%\n"},
    {"AnotherName", false, "DNS:mail.example.org", TestCa::Validity::Current, "localhost",
     "The certificate of localhost is for another name: check the server name\n"},
    // A name is no match for an address: the certificate must hold the address itself.
    {"ANameButNoAddress", false, "DNS:localhost", TestCa::Validity::Current, "127.0.0.1",
     "The certificate of 127.0.0.1 is for another name: check the server name\n"},
    {"AnExpiredCertificate", false, "DNS:localhost,IP:127.0.0.1", TestCa::Validity::Expired,
     "localhost", "The certificate of localhost has expired (or this machine's clock is wrong)\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, CertificateRefusal, testing::ValuesIn(kCertificateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain POP3 server on the port: its greeting is no TLS record, and the handshake must fail
// before the login, not fall back to plain text.
TEST(TlsHandshake, FailsAgainstAPlainServer) {
    TestCa ca;
    FakePop3Server server("+OK plain POP3 ready\r\n", mailboxResponder({sampleMessage("one")}));
    const std::string target = pop3s("127.0.0.1", server.port());
    const RunResult run = runMailbroom({"-s", target, "alice", "secret"}, trusting(ca));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" (is this a POP3-over-TLS port?)\nUnable to open connection to " +
                           target + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(sentLogin(server.received()));
}

// Port 995 is privileged and may be taken: a private network namespace has its own loopback.
TEST(TlsHandshake, ConnectsToPort995ByDefault) {
    TestCa ca;
    const ServerIdentity identity = ca.issue("server", kGoodNames);
    const auto verdict = inPrivateNetwork([&] {
        TlsPop3Server server(identity, mailboxResponder({sampleMessage("a")}), 995);
        const RunResult run =
            runMailbroom({"-s", "pop3s://localhost", "alice", "secret"}, trusting(ca));
        return run.exitStatus == 0 && run.out == "Found 1 messages in mailbox\n" &&
               server.received().size() == 4;
    });
    if (!verdict)
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_TRUE(*verdict);
}
