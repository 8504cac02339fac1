// The waits of the network layer's own units (the line connection, TLS, the connect) on a
// connection's socket, each bounded by a deadline. Not for use outside the network layer.
#pragma once

class Deadline;
struct Connection;

// Waits until the connection's socket is ready for the poll(2) `events` (or has failed: the next
// call says how). False when the wait failed or ran out before `ends`; running out is noted on the
// connection (timedOut, and runTimeUp when the run's end had passed).
bool awaitSocket(Connection& conn, short events, const Deadline& ends);

// After an OpenSSL call on the non-blocking socket returned `result`: waits until the socket is
// ready for what OpenSSL asked for. True to call again; false when the call failed for good or the
// wait ran out.
bool awaitTls(Connection& conn, int result, const Deadline& ends);
