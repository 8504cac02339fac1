// Opening a connection to the server: the socket interface's set-up for the run, the lookup, the
// connect and, for pop3s://, the TLS handshake, each bounded by the run's time limits.
#pragma once

#include "base/deadline.h"
#include "net/connection.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Prepares the socket interface for the run: a peer that goes away must never end the program,
// so SIGPIPE is ignored from here on (filter commands get its default back). The TLS client
// settings that every pop3s:// connection shares (TLS 1.2 or newer, the peer's certificate
// verified against OpenSSL's default trust store, which SSL_CERT_FILE and SSL_CERT_DIR override)
// are made by the first TLS connection, so that a plain run never pays for them. Returns 0 when
// the interface is ready, otherwise a non-zero code that the program exits with. Call once,
// before anything else here.
int initAPI();

// Releases what initAPI and the TLS connections prepared: it frees the shared TLS client settings
// (a process that never calls it has them freed at exit; see releaseTlsSettings). Call once, after
// the session.
void closeAPI();

// Resolves `host` (a name, a dotted IPv4 address or an IPv6 address without brackets) to its first
// IPv4 address, or when it has none to its first IPv6 address, and connects to it on `port`. At a
// verbosity above 0 prints "host = a.b.c.d" (or "host = 2001:db8::1") to standard output before
// connecting.
// A failed socket creation is reported on `errStream`; a failed resolution or connection is
// reported by nobody here: the caller says that no connection could be opened. With `tls` the
// TLS handshake follows (SNI for a host name) and the server's certificate must chain to a trusted
// authority and name `host` (or, for an IPv4 or IPv6 address, hold it); when it fails, one line on
// `errStream` says why, before anything is sent on the connection. Returns a closed Connection on
// failure. The descriptor is close-on-exec, so filter commands never inherit it, and non-blocking,
// so that every wait is a poll(2) bounded by `limits`: the lookup, the connect and the handshake
// each within limits.replySeconds, and all of them before limits.runEnds. A lookup, connect or
// handshake that runs out of time is said on `errStream`. The connection keeps `limits` for every
// later send and receive, and `trust` for the TLS of this connection (from the start, or after
// STLS; see startTls). When the name does not resolve or the connect fails (not for lack of
// time), `whyNot` (if given) receives one sentence saying so, with the resolver's message or the
// address and port tried and the error; the caller decides whether to show it.
Connection getSocket(std::string_view host, uint16_t port, int verbose, FILE* errStream,
                     bool tls = false, const TimeLimits& limits = {}, std::string* whyNot = nullptr,
                     const TlsTrust& trust = {});

// Writes "text: <strerror(errno)>" to `stream`, without a line end.
void myPerror(FILE* stream, const char* text);
