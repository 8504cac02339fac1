// The server argument on arbitrary bytes: whatever parses names a host and a usable port.
#include "front/cgi/cgi_policy.h"
#include "net/socket.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto address = parseServer(text, error);
    if (address && (address->host.empty() || address->port == 0))
        std::abort();
    if (!address && error.empty())
        std::abort();
    // The CGI's check for a written-out port must agree with the parser.
    if (address && namesAPort(text) != address->explicitPort)
        std::abort();
    return 0;
}
