#include "socket.h"

#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::optional<ServerAddress> parseServer(std::string_view text, std::string& error) {
    ServerAddress address;
    const size_t colon = text.rfind(':');
    address.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
        const auto port = parseStrictNumber(text.substr(colon + 1), 1, 65535);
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

// A peer that goes away must never kill the program: writing to a closed connection (or to a
// filter that stopped reading) then fails with EPIPE instead of raising SIGPIPE. Filters get the
// default disposition back when they start.
int initAPI() {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void closeAPI() {}

namespace {

// Resolves like the old gethostbyname did (IPv4 only, dotted quads accepted, first address
// first) without its static, non-reentrant result.
std::optional<sockaddr_in> resolveFirstAddress(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    return address;
}

} // namespace

Connection getSocket(std::string_view host, uint16_t port, int verbose, FILE* errStream) {
    const std::string hostText(host);
    const auto address = resolveFirstAddress(hostText, port);
    if (!address)
        return Connection{};

    if (verbose) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr);
        std::printf("%s = %d.%d.%d.%d\n", hostText.c_str(), bytes[0], bytes[1], bytes[2], bytes[3]);
    }

    Connection conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn.isOpen()) {
        myPerror(errStream, "stream socket");
        if (conn.fd == 0)
            close(conn.fd); // a descriptor of 0 is no connection here, but it is still ours
        conn.fd = -1;
        return conn;
    }

    int rc;
    do {
        rc = connect(conn.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        closeSocket(conn);
    return conn;
}

bool putLine(std::string_view line, Connection& conn) {
    while (!line.empty()) {
        const ssize_t sent = send(conn.fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        line.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

namespace {

// recv that retries when a signal interrupts it.
ssize_t receive(int fd, char* into, size_t size, int flags) {
    ssize_t got;
    do {
        got = recv(fd, into, size, flags);
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

// Two system calls per line instead of one per byte: peek at what has arrived, then take exactly
// the bytes up to and including the line feed. Bytes of a line whose line feed has not arrived yet
// are taken at once, since they belong to this line whatever follows.
char* getLine(char* buffer, int max, Connection& conn, size_t* length) {
    if (max <= 0)
        return nullptr;
    size_t count = 0;
    const auto limit = static_cast<size_t>(max);
    while (count < limit) {
        char* const at = buffer + count;
        const ssize_t seen = receive(conn.fd, at, limit - count, MSG_PEEK);
        if (seen <= 0)
            return nullptr;
        const char* const end = at + seen;
        const char* const lineFeed = std::find(static_cast<const char*>(at), end, '\n');
        const size_t wanted =
            lineFeed == end ? static_cast<size_t>(seen) : static_cast<size_t>(lineFeed - at) + 1;
        const ssize_t taken = receive(conn.fd, at, wanted, 0);
        if (taken <= 0)
            return nullptr;
        count += static_cast<size_t>(taken);
        if (buffer[count - 1] == '\n')
            break;
    }
    buffer[count] = '\0';
    if (length != nullptr)
        *length = count;
    return buffer;
}

void closeSocket(Connection& conn) {
    if (conn.fd > 0)
        close(conn.fd);
    conn.fd = -1;
}

void myPerror(FILE* stream, const char* text) {
    std::fprintf(stream, "%s: %s", text, std::strerror(errno));
}
