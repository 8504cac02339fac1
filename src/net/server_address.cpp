#include "net/server_address.h"

#include "base/numbers.h"
#include "base/text.h"

#include <algorithm>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// The URL forms that mail clients use for POP3 and for POP3 over implicit TLS, with the port each
// one defaults to.
struct Scheme {
    std::string_view prefix;
    uint16_t port;
    bool tls;
};
constexpr Scheme kSchemes[] = {
    {"pop3://", kPop3Port, false},
    {"pop3s://", kPop3sPort, true},
};

// Strips a leading scheme from `rest` and sets the address's defaults from it. Returns false, with
// `error` set, for a scheme this program does not speak or for anything besides host and port
// after it.
bool takeScheme(std::string_view text, std::string_view& rest, ServerAddress& address,
                std::string& error) {
    constexpr std::string_view kSeparator = "://";
    const size_t separator = rest.find(kSeparator);
    if (separator == std::string_view::npos)
        return true; // a bare host[:port]: plain POP3 on port 110
    const std::string_view prefix = rest.substr(0, separator + kSeparator.size());
    const auto scheme =
        std::find_if(std::begin(kSchemes), std::end(kSchemes),
                     [prefix](const Scheme& s) { return equalsIgnoringCase(prefix, s.prefix); });
    if (scheme == std::end(kSchemes)) {
        error = "unknown scheme in \"" + std::string(text) +
                "\": use pop3:// or pop3s://, or give host[:port] alone";
        return false;
    }
    rest.remove_prefix(prefix.size());
    if (!rest.empty() && rest.back() == '/') // as a pasted URL may end
        rest.remove_suffix(1);
    if (rest.find_first_of("/@") != std::string_view::npos) {
        error = "only host[:port] may follow the scheme in \"" + std::string(text) +
                "\": give the user name as its own argument";
        return false;
    }
    address.port = scheme->port;
    address.tls = scheme->tls;
    return true;
}

// Takes an IPv6 address in brackets ("[2001:db8::1]", RFC 3986, section 3.2.2) off the front of
// `rest` into `address.host`, without the brackets. Only a numeric address may stand there: the
// brackets exist to set its colons apart from the port's.
bool takeBracketedHost(std::string_view text, std::string_view& rest, ServerAddress& address,
                       std::string& error) {
    const size_t close = rest.find(']');
    const std::string literal(rest.substr(1, close == std::string_view::npos ? 0 : close - 1));
    in6_addr ignored{};
    if (close == std::string_view::npos || inet_pton(AF_INET6, literal.c_str(), &ignored) != 1) {
        error = "invalid IPv6 address in \"" + std::string(text) +
                "\": write it in brackets, as in [2001:db8::1] or [2001:db8::1]:110";
        return false;
    }
    address.host = literal;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest[0] != ':') {
        error = "only :port may follow the IPv6 address in \"" + std::string(text) + "\"";
        return false;
    }
    return true;
}

} // namespace

std::optional<ServerAddress> parseServer(std::string_view text, std::string& error) {
    ServerAddress address;
    std::string_view rest = text;
    if (!takeScheme(text, rest, address, error))
        return std::nullopt;
    if (!rest.empty() && rest[0] == '[') {
        if (!takeBracketedHost(text, rest, address, error))
            return std::nullopt;
    } else {
        address.host = std::string(rest.substr(0, rest.rfind(':')));
        // An IPv6 address written bare: its last group would pass for a port.
        if (address.host.find(':') != std::string::npos) {
            error = "write the IPv6 address in \"" + std::string(text) +
                    "\" in brackets, as in [2001:db8::1] or [2001:db8::1]:110";
            return std::nullopt;
        }
    }
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = parseStrictNumber(rest.substr(colon + 1), 1, 65535);
        if (!port) {
            error = "invalid port in \"" + std::string(text) +
                    "\": the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        address.port = static_cast<uint16_t>(*port);
        address.explicitPort = true;
    }
    if (address.host.empty()) {
        error = "no host name in \"" + std::string(text) + "\"";
        return std::nullopt;
    }
    return address;
}
