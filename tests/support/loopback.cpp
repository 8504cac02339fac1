/*
 * Opens TCP sockets on 127.0.0.1. bindLoopback binds and, unless the backlog is negative, listens,
 * then reports the port that was actually bound. connectLoopback dials a port. freeLoopbackPort
 * binds port 0 without listening, reads back the port the kernel chose and closes the socket. All
 * three build their address with loopbackAddress.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Zero-initialised so the unused sin_zero bytes are clear; the port and address are both put in
// network byte order.
sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int bindLoopback(uint16_t& port, int backlog, int flags) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    const int on = 1;
    // Lets a fixed port be bound again while an earlier socket on it still lingers in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopbackAddress(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    // Reads back the bound address: with port 0 the kernel's pick (40123, say) is written to
    // `port`, and a fixed port comes back unchanged.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t freeLoopbackPort() {
    uint16_t port = 0;
    // A backlog of -1 binds without listening, so the port is held only until the close below.
    const int fd = bindLoopback(port, -1);
    close(fd);
    return port;
}
