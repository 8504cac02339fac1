// Line connection: a TCP connection to a POP3 server, plain or over TLS, and the exchange of one
// text line at a time over it. It knows nothing of POP3; the mailbox session and the message
// filter speak the protocol through it, reading the same connection in turn, and neither knows
// whether TLS is under it. For that to work, getLine never takes a byte past the line feed that
// ends the line it returns: the layer keeps no read-ahead of its own (over TLS, OpenSSL's record
// buffer holds the rest of the current record, inside the connection).
#pragma once

#include "base/deadline.h"
#include "net/certificate.h"
#include "system/descriptor.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The socket of a connection, closed when it is replaced or destroyed. It reads and writes as the
// descriptor number it holds: assigning a number hands that descriptor over (closing the one held
// before), and the number converts back for system calls.
class SocketDescriptor {
  public:
    SocketDescriptor() = default;
    explicit SocketDescriptor(int fd) : owner_(fd) {}
    SocketDescriptor& operator=(int fd) {
        owner_.reset(fd);
        return *this;
    }
    operator int() const { return owner_.get(); }

    // Closes the socket, if one is held.
    void reset() { owner_.reset(); }

  private:
    Descriptor owner_;
};

// The OpenSSL session of a connection over TLS, ended when it is replaced or destroyed: the
// server is told that nothing more will come (close_notify) when the handshake had finished, and
// the session is freed. It reads and writes as the SSL* it holds, like SocketDescriptor.
class TlsSession {
  public:
    TlsSession() = default;
    TlsSession& operator=(SSL* ssl) {
        session_.reset(ssl);
        return *this;
    }
    operator SSL*() const { return session_.get(); }

    // Ends the session, if one is held.
    void reset() { session_.reset(); }

  private:
    struct End {
        void operator()(SSL* ssl) const;
    };
    std::unique_ptr<SSL, End> session_;
};

// One connection to a server. It owns its socket and, over TLS, the OpenSSL session that runs on
// it: closeSocket releases both, and so does the destructor on any path that forgot to. Only a
// descriptor greater than 0 is a connection. With `ssl` set every line goes through the TLS
// session; without it, straight through the socket. Every wait on it is bounded by `limits`: a
// reply line must be whole within limits.replySeconds of the moment its first byte was asked for,
// however its bytes dribble in, and nothing waits past limits.runEnds.
struct Connection {
    // The session's last word goes out on the socket, so the session always ends first. The
    // compiler's moves take the members in this order: a move onto an open connection ends its
    // session while its socket is still open, then closes the socket. The destructor, which would
    // take them in the opposite order, closes them itself.
    TlsSession ssl;
    SocketDescriptor fd;
    bool timedOut = false;  // the last failure was a time limit running out, not the peer
    bool runTimeUp = false; // ... and the limit was the whole run's (limits.runEnds)
    TimeLimits limits;
    TlsTrust trust;       // how TLS on it, from the start or after STLS, judges the server
    Deadline lineEnds;    // the deadline of the line being read
    bool midLine = false; // the last getLine stopped before a line feed: its line goes on
    // Commands queued with queueLines that the socket has not taken yet. They go out whenever it
    // takes them, also while a reply is awaited. Never secrets: this buffer is not wiped.
    std::string queued;
    bool sendFailed = false;    // a send broke: nothing more goes out on this connection
    uint64_t bytesReceived = 0; // every byte taken off the stream so far (for reckoning replies)
    bool heardFrom = false;     // a byte came from the peer, taken or only looked at
    // A multi-line reply is being read: each wait for its bytes asks the kernel to acknowledge
    // them at once (see AcknowledgingAtOnce).
    bool acknowledgesAtOnce = false;

    Connection() = default;
    explicit Connection(int descriptor) : fd(descriptor) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    bool isOpen() const { return fd > 0; }
};

// While it lives, the connection's waits for the server's bytes ask the kernel to acknowledge
// what arrives at once (TCP_QUICKACK) rather than hold the ACK back for up to 40 ms. For the
// readers of a multi-line reply: a server that writes each of its lines in a write of its own
// (solid-pop3d, popa3d) with Nagle's algorithm on sends a line only once the one before is
// acknowledged, and a delayed ACK would make every such reply wait. Single-line replies need no
// such help (and a walk of DELEs would only send twice the ACKs for nothing).
class AcknowledgingAtOnce {
  public:
    explicit AcknowledgingAtOnce(Connection& conn) : conn_(conn), before_(conn.acknowledgesAtOnce) {
        conn_.acknowledgesAtOnce = true;
    }
    ~AcknowledgingAtOnce() { conn_.acknowledgesAtOnce = before_; }
    AcknowledgingAtOnce(const AcknowledgingAtOnce&) = delete;
    AcknowledgingAtOnce& operator=(const AcknowledgingAtOnce&) = delete;

  private:
    Connection& conn_;
    bool before_;
};

// Sends the whole line, which carries its own "\r\n", after every line queued before it (see
// queueLines), waiting for the socket to take them. Returns false when the connection could not
// take them (the peer has gone, or it did not take them within the connection's limits: timedOut
// is then set); never raises SIGPIPE. It waits only for the socket to take bytes, not for replies:
// call it with no reply outstanding that the server may be blocked sending, or both sides wait.
bool putLine(std::string_view line, Connection& conn);

// Queues `lines` (each with its own "\r\n") behind everything queued before and sends what the
// socket takes at once, without waiting. The rest goes out whenever the socket takes it, also
// while getLine or getLines wait for a reply, which they read as it arrives: a pipelining client
// (RFC 2449, PIPELINING) never blocks on a send while the server may be blocked sending it
// replies. The queue is not wiped: never for secrets. Returns false when nothing more can go out on
// the connection (a send broke, or the whole run's time is up).
bool queueLines(std::string_view lines, Connection& conn);

// Receives one line into `buffer`, which must hold `max` + 1 bytes, and NUL-terminates it. The
// line ends after its line feed or after `max` bytes, whichever comes first; nothing past that is
// taken from the connection (over TLS: from the decrypted stream), so the next reader of the same
// Connection starts right there. Returns `buffer`, or nullptr when the connection closed or failed
// before the line was complete (a partial line is then not returned), or when the line was not
// whole within the connection's limits (timedOut set; the pieces of a line longer than `max` share
// one deadline). The bytes are untrusted and
// may contain NULs; when `length` is given it receives the number of bytes stored, which tells a
// line holding a NUL from a shorter one.
char* getLine(char* buffer, int max, Connection& conn, size_t* length = nullptr);

// Receives as many whole lines as have already arrived into `buffer`, which must hold `max` + 1
// bytes, and NUL-terminates them: like getLine, but with two receives for a whole batch of lines
// instead of two for each. It returns at least one line (or a piece of `max` bytes of a longer
// one) and ends after the last line feed that has arrived within `max` bytes, or right after a
// line equal to `last` (for a multi-line reply: its terminator), whichever comes first. The
// batch is taken to begin a line. Nothing past its end is taken from the connection, so the next
// reader starts right there, as after getLine. Returns `buffer`, or nullptr when the connection
// closed or failed before a line was complete; `length` receives the number of bytes stored. The
// bytes are untrusted and may contain NULs.
char* getLines(char* buffer, int max, Connection& conn, size_t* length, std::string_view last);

// Receives the whole lines that have already arrived, at most `mostLines` of them and none longer
// than `lineMax` bytes with its line feed, into `buffer`, which must hold `max` + 1 bytes, and
// NUL-terminates them: for a caller that awaits that many single-line replies (the DELEs of a
// pipelined walk), two receives for all of them instead of two for each. The first line is waited
// for as getLine(buffer, lineMax) waits for it, under the same deadline; when the first peek does
// not show it whole within lineMax, it is read alone as getLine reads it (a piece of lineMax bytes
// of a longer line, with no line feed). Otherwise the batch ends after the last line feed the peek
// shows, before a line longer than lineMax, within `max` bytes and `mostLines` lines. Nothing past
// its end is taken from the connection: a caller that asks for no more lines than the replies it
// awaits leaves every later reply to the next reader, as getLine does. Returns `buffer`, or nullptr
// as getLine does; `length` receives the number of bytes stored. The bytes are untrusted and may
// contain NULs.
char* getLineBatch(char* buffer, int max, int lineMax, size_t mostLines, Connection& conn,
                   size_t* length);

// Ends `conn` because the whole run's time (limits.runEnds) ran out in work of the caller's own,
// between two waits: the connection is closed with no word to the server, and marked as a wait
// that ran into the run's end marks it (timedOut, runTimeUp), so that it is reported the same way
// ("the whole run is limited to N seconds") and no QUIT follows.
void giveUpAtRunEnd(Connection& conn);

// Closes the connection, if it is open; over TLS it first tells the server that nothing more will
// come (close_notify), without waiting for its answer. Safe to call more than once.
void closeSocket(Connection& conn);

// Whether the whole run's time (conn.limits.runEnds) is up. When it is, the connection is marked
// as a wait that ran into the run's end marks it (timedOut and runTimeUp), so that a walk which
// checks between messages ends the way one waiting on the server would.
bool runTimeIsUp(Connection& conn);
