// Line connection: a TCP connection to a POP3 server, plain or with implicit TLS (RFC 8314), and
// the exchange of one text line at a time over it. It knows nothing of POP3; the mailbox session
// and the message filter speak the protocol through it, reading the same connection in turn, and
// neither knows whether TLS is under it. For that to work, getLine never takes a byte past the
// line feed that ends the line it returns: the layer keeps no read-ahead of its own (over TLS,
// OpenSSL's record buffer holds the rest of the current record, inside the connection).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A moment that a wait must not outlast, or none at all. Waits are measured on the monotonic
// clock, so that a change of the system's time neither ends nor stretches them.
class Deadline {
  public:
    // No limit.
    Deadline() = default;

    // `seconds` from now; 0 or less: no limit.
    static Deadline after(int seconds);

    // The sooner of the two.
    Deadline earlier(const Deadline& other) const;

    bool isSet() const { return at_.has_value(); }
    bool hasPassed() const;

    // What is left, in whole milliseconds rounded up, for poll(2): -1 (wait forever) without a
    // limit, 0 once it has passed.
    int remainingMilliseconds() const;

  private:
    std::optional<std::chrono::steady_clock::time_point> at_;
};

// The time limits of one run: --timeout and --max-time, or the CGI's own.
struct TimeLimits {
    int replySeconds = 0; // each lookup, connect, handshake, send and whole reply line; 0: none
    int runSeconds = 0;   // the whole run, from the name lookup to QUIT; 0: none
    Deadline runEnds; // when the whole run must be over: Deadline::after(runSeconds) at its start

    // The deadline of one wait that starts now: the reply limit, cut short by the run's end.
    Deadline forOneWait() const { return Deadline::after(replySeconds).earlier(runEnds); }
};

struct Connection;
void closeSocket(Connection& conn);

// One connection to a server. It owns its descriptor and, over TLS, the OpenSSL session that runs
// on it: closeSocket releases both, and so does the destructor on any path that forgot to. Only a
// descriptor greater than 0 is a connection. With `ssl` set every line goes through the TLS
// session; without it, straight through the socket. Every wait on it is bounded by `limits`: a
// reply line must be whole within limits.replySeconds of the moment its first byte was asked for,
// however its bytes dribble in, and nothing waits past limits.runEnds.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool timedOut = false;  // the last failure was a time limit running out, not the peer
    bool runTimeUp = false; // ... and the limit was the whole run's (limits.runEnds)
    TimeLimits limits;
    Deadline lineEnds;    // the deadline of the line being read
    bool midLine = false; // the last getLine stopped before a line feed: its line goes on
    // Commands queued with queueLines that the socket has not taken yet. They go out whenever it
    // takes them, also while a reply is awaited. Never secrets: this buffer is not wiped.
    std::string queued;
    bool sendFailed = false;    // a send broke: nothing more goes out on this connection
    uint64_t bytesReceived = 0; // every byte taken off the stream so far (for reckoning replies)

    Connection() = default;
    explicit Connection(int descriptor) : fd(descriptor) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept
        : fd(std::exchange(other.fd, -1)), ssl(std::exchange(other.ssl, nullptr)),
          timedOut(other.timedOut), runTimeUp(other.runTimeUp), limits(other.limits),
          lineEnds(other.lineEnds), midLine(other.midLine), queued(std::move(other.queued)),
          sendFailed(other.sendFailed), bytesReceived(other.bytesReceived) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            closeSocket(*this);
            fd = std::exchange(other.fd, -1);
            ssl = std::exchange(other.ssl, nullptr);
            timedOut = other.timedOut;
            runTimeUp = other.runTimeUp;
            limits = other.limits;
            lineEnds = other.lineEnds;
            midLine = other.midLine;
            queued = std::move(other.queued);
            sendFailed = other.sendFailed;
            bytesReceived = other.bytesReceived;
        }
        return *this;
    }
    ~Connection() { closeSocket(*this); }

    bool isOpen() const { return fd > 0; }
};

// Prepares the socket interface for the run: a peer that goes away must never end the program,
// so SIGPIPE is ignored from here on (filter commands get its default back). The TLS client
// settings that every pop3s:// connection shares (TLS 1.2 or newer, the peer's certificate
// verified against OpenSSL's default trust store, which SSL_CERT_FILE and SSL_CERT_DIR override)
// are made by the first TLS connection, so that a plain run never pays for them. Returns 0 when
// the interface is ready, otherwise a non-zero code that the program exits with. Call once,
// before anything else here.
int initAPI();

// Releases what initAPI and the TLS connections prepared. Call once, after the session.
void closeAPI();

// Resolves `host` (a name, a dotted IPv4 address or an IPv6 address without brackets) to its first
// IPv4 address, or when it has none to its first IPv6 address, and connects to it on `port`. At a
// verbosity above 0 prints "host = a.b.c.d" (or "host = 2001:db8::1") to standard output before
// connecting.
// A failed socket creation is reported on `errStream`; a failed resolution or connection is
// reported by nobody here: the caller says that no connection could be opened. With `tls` the
// TLS handshake follows (SNI for a host name) and the server's certificate must chain to a trusted
// authority and name `host` (or, for an IPv4 or IPv6 address, hold it); when it fails, one line on
// `errStream` says why, before anything is sent on the connection. Returns a closed Connection on
// failure. The descriptor is close-on-exec, so filter commands never inherit it, and non-blocking,
// so that every wait is a poll(2) bounded by `limits`: the lookup, the connect and the handshake
// each within limits.replySeconds, and all of them before limits.runEnds. A lookup, connect or
// handshake that runs out of time is said on `errStream`. The connection keeps `limits` for every
// later send and receive. When the name does not resolve or the connect fails (not for lack of
// time), `whyNot` (if given) receives one sentence saying so, with the resolver's message or the
// address and port tried and the error; the caller decides whether to show it.
Connection getSocket(std::string_view host, uint16_t port, int verbose, FILE* errStream,
                     bool tls = false, const TimeLimits& limits = {},
                     std::string* whyNot = nullptr);

// Starts TLS on the open plain connection `conn` after the server agreed to STLS (RFC 2595,
// section 4), with the checks of getSocket's `tls` (certificate chain, `host` as name or address,
// SNI). The connection must hold nothing unread: bytes the server sent past its agreement are not
// protected by TLS, and finding any refuses the upgrade. Returns false after one line on
// `errStream` saying why; the caller then closes the connection without sending anything more.
bool upgradeToTls(Connection& conn, std::string_view host, FILE* errStream);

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

// Why a wait ran out, for a message after "Gave up on HOST: ": "no answer within N seconds" for
// the reply limit, "the whole run is limited to N seconds" when `runTimeUp`.
std::string timeLimitReason(const TimeLimits& limits, bool runTimeUp);

// Writes "text: <strerror(errno)>" to `stream`, without a line end.
void myPerror(FILE* stream, const char* text);
