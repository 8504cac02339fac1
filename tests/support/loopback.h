// Sockets on 127.0.0.1, where every server the tests start listens.
#pragma once

#include <cstdint>

// A TCP socket bound to 127.0.0.1:`port`; with `port` 0 the system picks a free one and `port`
// receives it. It listens with `backlog` unless that is negative (a port bound and never
// listening refuses every connection). `flags` go to socket() besides SOCK_CLOEXEC. Returns -1
// when the port cannot be had.
int bindLoopback(uint16_t& port, int backlog, int flags = 0);

// A TCP connection to 127.0.0.1:`port`, or -1 when it is refused.
int connectLoopback(uint16_t port);

// A loopback port that nothing listens on right now.
uint16_t freeLoopbackPort();
