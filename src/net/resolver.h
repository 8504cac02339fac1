// The name lookup of the server, bounded by a deadline: glibc's getaddrinfo cannot be abandoned,
// so the lookup runs on the resolver's own thread (getaddrinfo_a) while we wait no longer than the
// time limits allow.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

class Deadline;

enum class LookupEnd { Found, Failed, TimedOut };

// A resolved address of the server, of either family, ready for connect.
struct ResolvedAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Chooses the address to connect to for `host` (a name, a dotted IPv4 address or an IPv6 address
// without brackets) on `port`: its first IPv4 address, as this program always has (a dotted quad
// included), and only for a host with none, its first IPv6 address (an IPv6 literal included). A
// name with both keeps reaching the IPv4 address it reached before IPv6 was known here. Both
// lookups share the deadline `ends`; one that runs out ends the choice. `end` says how the choice
// ended. Without an address, `failure` holds the resolver's code for the IPv4 look-up (for
// gai_strerror; 0 when it gave none), which is the one that says what users mean ("Name or
// service not known"). `host` is the user's, untrusted; the answer is the resolver's.
std::optional<ResolvedAddress> chooseAddress(const std::string& host, uint16_t port,
                                             const Deadline& ends, LookupEnd& end, int& failure);

// The address in its usual text form: dotted quad, or RFC 5952 for IPv6 ("2001:db8::1").
std::string addressText(const ResolvedAddress& address);
