// The server argument: where the user asked us to connect ("host", "host:port", "pop3://..." or
// "pop3s://..."), taken apart before anything goes on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The well-known POP3 port (RFC 1939).
constexpr uint16_t kPop3Port = 110;
// The port of POP3 over implicit TLS (RFC 8314, section 7).
constexpr uint16_t kPop3sPort = 995;

// Where the user asked us to connect: the server argument taken apart.
struct ServerAddress {
    std::string host;          // as the user wrote it (an IPv6 address without its brackets), for
                               // messages, the resolver and TLS checks
    uint16_t port = kPop3Port; // the user's port, or the default of the scheme
    bool explicitPort = false; // the user named a port instead of taking the default
    bool tls = false;          // pop3s://: TLS from the first byte, the certificate verified
};

// Takes a server argument apart: "host", "host:port", "pop3://host[:port]" (plain TCP, like the
// bare forms, default port 110) or "pop3s://host[:port]" (implicit TLS, default port 995). Where
// host stands, an IPv6 address may stand in brackets ("[2001:db8::1]", "[::1]:1110"); written
// bare, its colons are refused. The
// scheme is matched without regard to case and may be followed by a single "/"; a user name or a
// path in it is refused. The port must be a decimal number from 1 to 65535. Returns nothing and
// sets `error` to a sentence a user can act on when the text is not a valid server. `text` is
// untrusted.
std::optional<ServerAddress> parseServer(std::string_view text, std::string& error);
