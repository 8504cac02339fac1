#include "net/tls.h"

#include "base/deadline.h"
#include "net/certificate.h"
#include "net/connection.h"
#include "net/connection_wait.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextOwner = std::unique_ptr<SSL_CTX, ContextFree>;

// The owner of the client settings, once the first TLS connection has made them: a plain run
// never pays for OpenSSL's set-up (its providers, and some 40 ms for the system's bundle of
// authorities). It is a function-local static first reached right after OpenSSL started (in the
// first SSL_CTX_new, which registers OpenSSL's clean-up at exit): static destructors and exit
// handlers run in the reverse order of their registration, so the settings are freed at exit
// while OpenSSL is still there to free them.
ContextOwner& settingsOwner() {
    static ContextOwner owner;
    return owner;
}

// settingsOwner() once reached, so that releaseTlsSettings on a plain run starts nothing.
ContextOwner* madeSettings = nullptr;

// The text of the last error OpenSSL queued, for a message.
std::string lastTlsError() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return "the connection ended";
    if (ERR_SYSTEM_ERROR(code))
        return std::strerror(ERR_GET_REASON(code));
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unknown error";
}

// The authorities' verdicts on a certificate, grouped by what the user can do about them.
bool isUntrustedIssuer(long verdict) {
    switch (verdict) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// Whether the last error OpenSSL queued says that client and server share no TLS version.
bool noCommonVersion() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           (ERR_GET_REASON(code) == SSL_R_UNSUPPORTED_PROTOCOL ||
            ERR_GET_REASON(code) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
            ERR_GET_REASON(code) == SSL_R_NO_PROTOCOLS_AVAILABLE);
}

// What follows OpenSSL's reason for a handshake that failed before the certificate was judged:
// the version this run insists on when the two sides share none, else the likeliest mistake.
const char* handshakeHint(const TlsTrust& trust, TlsStart start) {
    if (noCommonVersion())
        return trust.minVersion == TlsVersion::V1_3
                   ? " (this run accepts TLS 1.3 only: --tls-min-version=1.3)"
                   : " (this run accepts TLS 1.2 and newer)";
    return start == TlsStart::Implicit ? " (is this a POP3-over-TLS port?)" : "";
}

// What a user does about a certificate no authority vouches for: name the authority that issued
// it, or check the certificate itself and pin it by the fingerprint the server showed.
std::string waysToTrust(SSL* ssl) {
    const auto seen = certificateDigest(serverCertificate(ssl));
    if (!seen)
        return "; trust its authority with --tls-trust-file=FILE";
    return "; trust its authority with --tls-trust-file=FILE, or check the certificate "
           "(--server-info shows it) and pin it with --tls-fingerprint=" +
           fingerprintText(*seen);
}

// Says in one line why the handshake with `host` failed: the certificate's verdict when it was
// the certificate, otherwise OpenSSL's reason.
void reportFailedHandshake(SSL* ssl, const std::string& host, const TlsTrust& trust, TlsStart start,
                           FILE* errStream) {
    const char* name = host.c_str();
    const long verdict = trust.pin ? X509_V_OK : SSL_get_verify_result(ssl);
    if (verdict == X509_V_OK) // the certificate was never judged, or it passed
        std::fprintf(errStream, "TLS handshake with %s failed: %s%s\n", name,
                     lastTlsError().c_str(), handshakeHint(trust, start));
    else if (isUntrustedIssuer(verdict) && trust.trustFile)
        std::fprintf(errStream,
                     "The certificate of %s is not trusted: no certificate authority of %s "
                     "issued it%s\n",
                     name, trust.trustFile->c_str(), waysToTrust(ssl).c_str());
    else if (isUntrustedIssuer(verdict))
        std::fprintf(errStream,
                     "The certificate of %s is not trusted: no certificate authority known here "
                     "issued it%s\n",
                     name, waysToTrust(ssl).c_str());
    else if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
        std::fprintf(errStream,
                     "The certificate of %s is for another name: check the server name\n", name);
    else if (verdict == X509_V_ERR_CERT_HAS_EXPIRED)
        std::fprintf(errStream,
                     "The certificate of %s has expired (or this machine's clock is wrong)\n",
                     name);
    else if (verdict == X509_V_ERR_CERT_NOT_YET_VALID)
        std::fprintf(errStream,
                     "The certificate of %s is not valid yet (or this machine's clock is wrong)\n",
                     name);
    else
        std::fprintf(errStream, "The certificate of %s could not be verified: %s\n", name,
                     X509_verify_cert_error_string(verdict));
}

// Tells OpenSSL whom the certificate must name (RFC 6125): an IPv4 or IPv6 address must be among
// its IP addresses; a host name among its DNS names, and it goes out as SNI (RFC 6066, which leaves
// addresses out of SNI) so that a server with several names shows the right certificate. With a
// pin (`checkName` false) the pin is the trust, names included: a host name only goes out as SNI.
bool expectIdentity(SSL* ssl, const std::string& host, bool checkName) {
    in_addr literal{};
    in6_addr literal6{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1 ||
        inet_pton(AF_INET6, host.c_str(), &literal6) == 1)
        return !checkName || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           (!checkName || SSL_set1_host(ssl, host.c_str()) == 1);
}

// With a pin the chain need not verify: the certificate is judged by its digest once the
// handshake has it (checkPin), before anything of POP3 goes out.
int acceptEveryChain(int /*verified*/, X509_STORE_CTX* /*chain*/) {
    return 1;
}

// Lays the run's trust over the shared client settings, for this connection alone: the oldest
// TLS version, the authorities of the trust file in place of the default store, or the pin.
// False, with a sentence in `error`, when the trust file cannot be loaded.
bool applyTrust(SSL* ssl, const TlsTrust& trust, std::string& error) {
    if (trust.minVersion == TlsVersion::V1_3 &&
        SSL_set_min_proto_version(ssl, TLS1_3_VERSION) != 1) {
        error = lastTlsError();
        return false;
    }
    if (trust.pin) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, acceptEveryChain);
        return true;
    }
    if (!trust.trustFile)
        return true;
    X509_STORE* store = loadTrustFile(*trust.trustFile, error);
    if (store == nullptr)
        return false;
    const bool set = SSL_set1_verify_cert_store(ssl, store) == 1; // takes its own reference
    X509_STORE_free(store);
    if (!set)
        error = lastTlsError();
    return set;
}

// The pin against the certificate the server showed: its DER form's SHA-256 digest must be the
// pinned one. Says in one line what the server showed when it is not.
bool checkPin(SSL* ssl, const std::string& host, const Sha256& pin, FILE* errStream) {
    const auto seen = certificateDigest(SSL_get0_peer_certificate(ssl));
    if (seen && *seen == pin)
        return true;
    std::fprintf(errStream,
                 "The certificate of %s is not the pinned one: its SHA-256 fingerprint is %s\n",
                 host.c_str(), seen ? fingerprintText(*seen).c_str() : "unknown (none was shown)");
    return false;
}

// Makes the TLS client settings that every connection of the run shares, on the first TLS
// connection; releaseTlsSettings frees them.
SSL_CTX* clientSettings() {
    if (madeSettings != nullptr && *madeSettings)
        return madeSettings->get();
    ContextOwner context(SSL_CTX_new(TLS_client_method()));
    // RFC 8314, section 4.1: TLS 1.2 or newer. A certificate that does not verify ends the
    // handshake, before any POP3 command is sent. The trust store is OpenSSL's default, which a
    // user points elsewhere with SSL_CERT_FILE and SSL_CERT_DIR (the user guide says how).
    if (context == nullptr || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    madeSettings = &settingsOwner();
    *madeSettings = std::move(context);
    return madeSettings->get();
}

} // namespace

// close_notify (RFC 8446, section 6.1), sent once, without waiting for the server's: the
// conversation is over either way. After a failed handshake there is nothing to close. The
// socket must still be open: Connection ends its session before its socket.
void TlsSession::End::operator()(SSL* ssl) const {
    if (SSL_is_init_finished(ssl))
        SSL_shutdown(ssl);
    SSL_free(ssl); // and with it the BIO; the descriptor stays the Connection's
    ERR_clear_error();
}

void releaseTlsSettings() {
    if (madeSettings != nullptr)
        madeSettings->reset();
    ERR_clear_error();
}

// Implicit TLS runs before the greeting (RFC 8314); after STLS, before the next command
// (RFC 2595). Either way nothing of POP3 goes out before the certificate has passed.
bool startTls(Connection& conn, const std::string& host, TlsStart start, FILE* errStream) {
    ERR_clear_error();
    SSL_CTX* const settings = clientSettings();
    conn.ssl = settings != nullptr ? SSL_new(settings) : nullptr;
    // OpenSSL's socket BIO writes with write(2): safe, since initAPI ignores SIGPIPE. It does not
    // close the descriptor, which stays the Connection's.
    // A write may take part of the bytes (the rest is sent once the socket takes more), and a
    // write retried after a wait may hand over the queue of lines from a new place, grown since.
    if (conn.ssl != nullptr)
        SSL_set_mode(conn.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string error;
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, conn.fd) != 1 ||
        !expectIdentity(conn.ssl, host, !conn.trust.pin) ||
        !applyTrust(conn.ssl, conn.trust, error)) {
        std::fprintf(errStream, "Cannot start TLS with %s: %s\n", host.c_str(),
                     error.empty() ? lastTlsError().c_str() : error.c_str());
        return false;
    }
    // The whole handshake is one wait: a server that answers it a byte at a time gains nothing.
    const Deadline ends = conn.limits.forOneWait();
    for (;;) {
        const int connected = SSL_connect(conn.ssl);
        if (connected == 1)
            return !conn.trust.pin || checkPin(conn.ssl, host, *conn.trust.pin, errStream);
        if (!awaitTls(conn, connected, ends))
            break;
    }
    if (conn.timedOut) {
        std::fprintf(errStream, "Gave up on the TLS handshake with %s: no answer in time\n",
                     host.c_str());
        return false;
    }
    if (conn.trust.showRefused && serverCertificate(conn.ssl) != nullptr) {
        showTlsDetails(conn.ssl, stdout);
        std::fflush(stdout);
    }
    reportFailedHandshake(conn.ssl, host, conn.trust, start, errStream);
    return false;
}

// Bytes the server sent past its "+OK" to STLS arrived before TLS protects anything: read as TLS
// they would break the handshake at best, and read as a reply they would let anyone on the path
// answer a command of the protected session (the buffered-bytes injection of CVE-2011-0411 and
// its kin). getLine left them in the socket; finding any there ends the upgrade.
bool upgradeToTls(Connection& conn, std::string_view host, FILE* errStream) {
    const std::string hostText(host);
    if (conn.ssl != nullptr) {
        std::fprintf(errStream, "Cannot start TLS with %s: TLS is already on\n", hostText.c_str());
        return false;
    }
    char byte;
    ssize_t waiting;
    do {
        waiting = recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (waiting < 0 && errno == EINTR);
    if (waiting > 0) {
        std::fprintf(errStream,
                     "%s sent data after agreeing to STLS, before the TLS handshake: refused to "
                     "start TLS over it\n",
                     hostText.c_str());
        return false;
    }
    return startTls(conn, hostText, TlsStart::AfterStls, errStream);
}
