// TLS on a connection: the client settings every TLS connection of the run shares, the checks of
// the server's certificate and the messages that say why they failed, implicit TLS (pop3s://,
// RFC 8314) and the STLS upgrade (RFC 2595).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

struct Connection;

// How TLS begins on a connection: from its first byte (pop3s://, RFC 8314), or after the
// server agreed to STLS (RFC 2595).
enum class TlsStart { Implicit, AfterStls };

// Runs the TLS handshake on the connected socket of `conn`, within one wait of its limits, and
// keeps the session in conn.ssl. The server's certificate must chain to a trusted authority (those
// of conn.trust.trustFile when set, else OpenSSL's default store) and name `host` (or, for an IPv4
// or IPv6 address, hold it); with conn.trust.pin instead its SHA-256 digest must be the pinned one,
// whatever its chain and names. A host name also goes out as SNI. No version older than
// conn.trust.minVersion is spoken. Returns false after one line on `errStream` when TLS cannot be
// set up (the trust file included), the handshake fails or runs out of time, or the certificate
// is refused (naming the fingerprint seen when it is not the pinned one); the handshake is then
// all we have sent. `host` is the user's; what the server sends is untrusted.
bool startTls(Connection& conn, const std::string& host, TlsStart start, FILE* errStream);

// Starts TLS on the open plain connection `conn` after the server agreed to STLS (RFC 2595,
// section 4), with the checks of startTls (conn.trust, `host` as name or address, SNI). The
// connection must hold nothing unread: bytes the server sent past its agreement are not protected
// by TLS, and finding any refuses the upgrade. Returns false after one line on `errStream` saying
// why; the caller then closes the connection without sending anything more.
bool upgradeToTls(Connection& conn, std::string_view host, FILE* errStream);

// Frees the client settings that the first TLS connection made (TLS 1.2 or newer, the peer's
// certificate verified against OpenSSL's default trust store, which SSL_CERT_FILE and SSL_CERT_DIR
// override), if any; the next TLS connection makes them anew. closeAPI calls it. A process that
// never does (each account's child) has them freed at exit, before OpenSSL cleans up.
void releaseTlsSettings();
