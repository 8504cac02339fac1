// A throwaway Dovecot POP3 server for the end-to-end tests: its own configuration, state and
// Maildir in a temporary folder, listening on a free loopback port (and, when given a certificate,
// with implicit TLS on a second one), stopped when the value goes.
#pragma once

#include "test_ca.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a test may change about the server.
struct DovecotOptions {
    // The address both listeners listen on: another loopback address than the client's makes the
    // connection "non-secure" to Dovecot; "::1" serves over IPv6.
    std::string listen = "127.0.0.1";
    // False: Dovecot's default (disable_plaintext_auth = yes), no password without TLS.
    bool plaintextAuth = true;
    // When set: SASL XOAUTH2 and OAUTHBEARER too, the tokens checked by POSTing them to this
    // OAuth 2.0 introspection URL.
    std::string tokenUrl;
    // The port of the implicit TLS listener (with a certificate); 0: a free loopback port.
    uint16_t tlsPort = 0;
};

class Dovecot {
  public:
    // The one mailbox's credentials.
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "secret";

    // True when the dovecot binary is installed.
    static bool available();

    // Listens on `port`, or on a free loopback port when it is 0. With `tls` Dovecot also serves
    // POP3 over implicit TLS (RFC 8314) with that certificate, on `options.tlsPort` or a free
    // loopback port, and offers STLS (RFC 2595) on the plain one.
    explicit Dovecot(uint16_t port = 0, const std::optional<ServerIdentity>& tls = std::nullopt,
                     const DovecotOptions& options = {});
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // "127.0.0.1:PORT" (or "[::1]:PORT") of the plain POP3 listener.
    std::string address() const;
    // The listening address, bracketed when it is an IPv6 one.
    std::string host() const;
    uint16_t port() const { return port_; }
    // The port of the TLS listener; 0 without one.
    uint16_t tlsPort() const { return tlsPort_; }

    // Adds messages to the mailbox; they are numbered in the order given, after those already
    // there.
    void seed(const std::vector<std::string>& messages);

    // Adds a user with kPassword and an empty mailbox. Dovecot reads its passwd-file again when
    // the file changes, so this works while it runs.
    void addUser(const std::string& user);

    // The messages now in the Maildir (new/ and cur/), in their numbering order.
    std::vector<std::string> messages() const;

  private:
    std::string dir_;
    std::string maildir_;
    std::string listen_;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
    int pid_ = -1;
    int seeded_ = 0;
};
