// The TLS trust a run is given per account: a file of authorities (--tls-trust-file), a pinned
// certificate (--tls-fingerprint) and the oldest TLS version (--tls-min-version), over pop3s://
// and --starttls, and what -v shows of the handshake. The scripted TLS server tells whether
// anything of the login was sent; Dovecot is the real peer.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "run_program.h"
#include "test_ca.h"
#include "tls_pop3_server.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <memory>
#include <regex>

using Lines = std::vector<std::string>;

namespace {

// A fingerprint of the right form that no test certificate has.
const std::string kOtherPin =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
    "EE:FF";

RunOptions trusting(const TestCa& ca) {
    RunOptions options;
    options.env = ca.trustOnlyThis();
    return options;
}

std::string pop3s(uint16_t port) {
    return "pop3s://localhost:" + std::to_string(port);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

} // namespace

// What the run is told to trust, and what comes of it. The run's default store (SSL_CERT_FILE)
// holds the issuer or another authority; the server's certificate is always the issuer's.
struct TrustCase {
    const char* name;
    bool defaultTrustsIssuer; // SSL_CERT_FILE names the issuer (else another authority)
    const char* trustFile;    // "issuer", "other" or "" (none)
    const char* pin;          // "server", "other" or "" (none)
    const char* altNames;     // the certificate's subjectAltName
    // The first line on standard error ("" when the run succeeds); %FILE% stands for the trust
    // file, %SEEN% for the fingerprint of the server's certificate.
    const char* err;
};

void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

class TrustSettings : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustSettings, DecideWhetherTheLoginGoesOut) {
    const TrustCase& c = GetParam();
    TestCa issuer;
    TestCa other("someone else's CA");
    const ServerIdentity identity = issuer.issue("server", c.altNames);
    const std::string seen = opensslFingerprint(identity.certFile);
    ASSERT_EQ(seen.size(), 95u) << seen;
    TlsPop3Server server(identity, mailboxResponder({sampleMessage("one")}));
    const std::string target = pop3s(server.port());

    std::vector<std::string> args{"-s"};
    const std::string trustFile =
        std::string(c.trustFile) == "issuer" ? issuer.certFile() : other.certFile();
    if (*c.trustFile != '\0')
        args.push_back("--tls-trust-file=" + trustFile);
    if (*c.pin != '\0')
        args.push_back("--tls-fingerprint=" + (std::string(c.pin) == "server" ? seen : kOtherPin));
    args.insert(args.end(), {target, "alice", "secret"});
    const RunResult run = runMailbroom(args, trusting(c.defaultTrustsIssuer ? issuer : other));

    if (*c.err == '\0') {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, "Found 1 messages in mailbox\n");
        EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret", "STAT", "QUIT"}));
        return;
    }
    std::string err = c.err;
    replaceAll(err, "%FILE%", trustFile);
    replaceAll(err, "%SEEN%", seen);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err + "Unable to open connection to " + target + "\n");
    EXPECT_EQ(server.received(), Lines{});
}

const TrustCase kTrustCases[] = {
    // The control: the default store does not know the issuer, so what follows is the settings'.
    {"NothingGiven", false, "", "", "DNS:localhost",
     "The certificate of localhost is not trusted: no certificate authority known here issued "
     "it; trust its authority with --tls-trust-file=FILE, or check the certificate "
     "(--server-info shows it) and pin it with --tls-fingerprint=%SEEN%\n"},
    {"ATrustFileOfTheIssuer", false, "issuer", "", "DNS:localhost", ""},
    // The file replaces the default store: an issuer known there is no longer trusted.
    {"ATrustFileOfAnotherAuthority", true, "other", "", "DNS:localhost",
     "The certificate of localhost is not trusted: no certificate authority of %FILE% issued "
     "it; trust its authority with --tls-trust-file=FILE, or check the certificate "
     "(--server-info shows it) and pin it with --tls-fingerprint=%SEEN%\n"},
    // The trust file does not excuse a certificate for another name.
    {"ATrustFileAndAnotherName", false, "issuer", "", "DNS:mail.example.org",
     "The certificate of localhost is for another name: check the server name\n"},
    // A pin is the trust: neither the chain nor the name needs to verify.
    {"ThePinOfTheServer", false, "", "server", "DNS:localhost", ""},
    {"ThePinOfTheServerForAnotherName", false, "", "server", "DNS:mail.example.org", ""},
    // A pin that does not match refuses even a certificate that verifies, and names what was seen.
    {"AnotherPin", true, "", "other", "DNS:localhost",
     "The certificate of localhost is not the pinned one: its SHA-256 fingerprint is %SEEN%\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, TrustSettings, testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --server-info on a server whose certificate no authority here vouches for: the certificate's
// details and fingerprint are shown, so that a user can check and pin it, and nothing of a login
// goes out; the same pin then lets the run in.
TEST(TlsServerInfo, ShowsARefusedCertificateToPin) {
    TestCa issuer;
    TestCa other("someone else's CA");
    const ServerIdentity identity = issuer.issue("server", "DNS:localhost");
    const std::string seen = opensslFingerprint(identity.certFile);
    {
        TlsPop3Server server(identity, mailboxResponder({sampleMessage("one")}));
        const RunResult run =
            runMailbroom({"--server-info", pop3s(server.port()), "alice", "pw"}, trusting(other));
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_NE(run.out.find("Certificate subject: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Certificate SHA-256: " + seen + "\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.err.find("pin it with --tls-fingerprint=" + seen), std::string::npos)
            << run.err;
        EXPECT_EQ(server.received(), Lines{});
    }
    TlsPop3Server server(identity, mailboxResponder({sampleMessage("one")}));
    const RunResult pinned = runMailbroom(
        {"-s", "--tls-fingerprint=" + seen, pop3s(server.port()), "alice", "pw"}, trusting(other));
    EXPECT_EQ(pinned.exitStatus, 0) << pinned.err;
}

// A server that speaks TLS 1.2 at most: the default takes it, --tls-min-version=1.3 does not, and
// says so before anything of the login goes out.
TEST(TlsMinVersion, RefusesAServerWithoutTls13) {
    TestCa ca;
    const ServerIdentity identity = ca.issue("server", "DNS:localhost");
    {
        TlsPop3Server server(identity, mailboxResponder({sampleMessage("one")}), 0, TLS1_2_VERSION);
        const RunResult run =
            runMailbroom({"-v", "-s", pop3s(server.port()), "alice", "secret"}, trusting(ca));
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.out.find("\nTLS: TLSv1.2, cipher "), std::string::npos) << run.out;
    }
    TlsPop3Server server(identity, mailboxResponder({sampleMessage("one")}), 0, TLS1_2_VERSION);
    const std::string target = pop3s(server.port());
    const RunResult run =
        runMailbroom({"--tls-min-version=1.3", "-s", target, "alice", "secret"}, trusting(ca));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("TLS handshake with localhost failed: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" (this run accepts TLS 1.3 only: --tls-min-version=1.3)\nUnable to "
                           "open connection to " +
                           target + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(server.received(), Lines{});
}

class DovecotTrustTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        ca = std::make_unique<TestCa>();
        other = std::make_unique<TestCa>("someone else's CA");
        identity = ca->issue("dovecot", "DNS:localhost,IP:127.0.0.1");
        dovecot = std::make_unique<Dovecot>(0, identity);
        dovecot->seed({sampleMessage("one"), sampleMessage("two")});
    }

    // A run whose default store trusts only the other authority: the settings are the trust.
    RunResult run(std::vector<std::string> flags, const std::string& server) {
        flags.insert(flags.end(), {server, Dovecot::kUser, Dovecot::kPassword});
        return runMailbroom(flags, trusting(*other));
    }
    std::string plain() const { return "localhost:" + std::to_string(dovecot->port()); }

    std::unique_ptr<TestCa> ca, other;
    ServerIdentity identity;
    std::unique_ptr<Dovecot> dovecot;
};

// Each setting, over pop3s:// and over STLS alike.
TEST_F(DovecotTrustTest, TrustsTheFileAndThePinOverEitherKindOfTls) {
    const std::string pin = "--tls-fingerprint=" + opensslFingerprint(identity.certFile);
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{}, std::vector<std::string>{"--starttls"}}) {
        const std::string server = how.empty() ? pop3s(dovecot->tlsPort()) : plain();
        for (const std::string& setting :
             {"--tls-trust-file=" + ca->certFile(), pin, std::string("--tls-min-version=1.3")}) {
            SCOPED_TRACE(server + " " + setting);
            std::vector<std::string> flags = how;
            flags.push_back("-s");
            flags.push_back(setting);
            if (setting == "--tls-min-version=1.3")
                flags.push_back("--tls-trust-file=" + ca->certFile());
            const RunResult result = run(flags, server);
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(result.out, "Found 2 messages in mailbox\n");
        }
        // The wrong pin: STLS was agreed to, but nothing of the login follows.
        const RunResult wrong = run(
            {how.empty() ? "-s" : "--starttls", "-s", "--tls-fingerprint=" + kOtherPin}, server);
        EXPECT_EQ(wrong.exitStatus, 2);
        EXPECT_EQ(wrong.err.rfind("The certificate of localhost is not the pinned one: its "
                                  "SHA-256 fingerprint is " +
                                      opensslFingerprint(identity.certFile) + "\n",
                                  0),
                  0u)
            << wrong.err;
    }
    EXPECT_EQ(dovecot->messages().size(), 2u);
}

// -v shows what a user needs to judge the server and to pin it, after the banner.
TEST_F(DovecotTrustTest, ShowsTheHandshakeAndTheCertificateAtV) {
    const RunResult result =
        run({"-v", "-s", "--tls-trust-file=" + ca->certFile()}, pop3s(dovecot->tlsPort()));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::regex shown("localhost = 127\\.0\\.0\\.1\n"
                           "Banner: \\+OK [^\n]*\n"
                           "TLS: TLSv1\\.3, cipher TLS_[A-Z0-9_]+\n"
                           "Certificate subject: CN=dovecot\n"
                           "Certificate issuer: CN=mailbroom test CA\n"
                           "Certificate expires: 20[0-9]{2}-[0-9]{2}-[0-9]{2} "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n"
                           "Certificate SHA-256: " +
                           opensslFingerprint(identity.certFile) + "\n[\\s\\S]*");
    EXPECT_TRUE(std::regex_match(result.out, shown)) << result.out;
}
