#include "net/connection.h"

#include "net/connection_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

// Nothing more may start once the run's time is up: each send and each line checks first.
bool runTimeIsUp(Connection& conn) {
    if (!conn.limits.runEnds.hasPassed())
        return false;
    conn.timedOut = conn.runTimeUp = true;
    return true;
}

namespace {

enum class Ready { Yes, TimedOut, Failed };

// Waits until `fd` is ready for `events` (or has failed: the next call says how) or `ends`
// passes.
Ready waitFor(int fd, short events, const Deadline& ends) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, ends.remainingMilliseconds());
        if (ready > 0)
            return Ready::Yes;
        if (ready == 0)
            return Ready::TimedOut;
        if (errno != EINTR)
            return Ready::Failed;
    }
}

} // namespace

bool awaitSocket(Connection& conn, short events, const Deadline& ends) {
    switch (waitFor(conn.fd, events, ends)) {
    case Ready::Yes:
        return true;
    case Ready::TimedOut:
        conn.timedOut = true;
        conn.runTimeUp = conn.limits.runEnds.hasPassed();
        return false;
    case Ready::Failed:
        break;
    }
    return false;
}

// Only a wish to read or write is waited for: anything else is the end of the stream or a broken
// one, which the caller's next call reports.
bool awaitTls(Connection& conn, int result, const Deadline& ends) {
    const int error = SSL_get_error(conn.ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return awaitSocket(conn, POLLIN, ends);
    if (error == SSL_ERROR_WANT_WRITE)
        return awaitSocket(conn, POLLOUT, ends);
    return false;
}

namespace {

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Sends what the socket takes now of the queued lines, without waiting. Returns the poll(2)
// events to wait for before more can go out: 0 when nothing is left queued, or when the run's time
// is up (nothing goes out after that) or a send broke (noted in conn.sendFailed, the queue
// dropped: the reads that follow find the end of the connection).
short sendQueued(Connection& conn) {
    while (!conn.queued.empty() && !conn.sendFailed && !conn.limits.runEnds.hasPassed()) {
        size_t sent = 0;
        if (conn.ssl != nullptr) {
            const int ok = SSL_write_ex(conn.ssl, conn.queued.data(), conn.queued.size(), &sent);
            if (ok != 1) {
                const int error = SSL_get_error(conn.ssl, ok);
                if (error == SSL_ERROR_WANT_WRITE)
                    return POLLOUT;
                if (error == SSL_ERROR_WANT_READ)
                    return POLLIN;
                ERR_clear_error();
                conn.sendFailed = true;
                break;
            }
        } else {
            const ssize_t put =
                send(conn.fd, conn.queued.data(), conn.queued.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && wouldBlock())
                return POLLOUT;
            if (put <= 0) {
                conn.sendFailed = true;
                break;
            }
            sent = static_cast<size_t>(put);
        }
        conn.queued.erase(0, sent);
    }
    if (conn.sendFailed)
        conn.queued.clear();
    return 0;
}

// Sends the whole of `line`, waiting until `ends` for the socket to take it.
bool sendWhole(std::string_view line, Connection& conn, const Deadline& ends) {
    while (!line.empty()) {
        size_t sent = 0;
        if (conn.ssl != nullptr) {
            // With partial writes on, a write takes whole records; after a wait it is called again
            // with the same bytes, as OpenSSL requires.
            const int ok = SSL_write_ex(conn.ssl, line.data(), line.size(), &sent);
            if (ok != 1) {
                if (!awaitTls(conn, ok, ends)) {
                    ERR_clear_error();
                    return false;
                }
                continue;
            }
        } else {
            const ssize_t put =
                send(conn.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && wouldBlock()) {
                if (!awaitSocket(conn, POLLOUT, ends))
                    return false;
                continue;
            }
            if (put <= 0)
                return false;
            sent = static_cast<size_t>(put);
        }
        line.remove_prefix(sent);
    }
    return true;
}

} // namespace

// The whole line is one wait, however slowly the peer takes it, and so are the lines queued before
// it. Nothing is sent once the run's time is up, so that no command (QUIT least of all) goes out
// past it. The line itself goes straight to the socket, never through the queue, which is not
// wiped: a PASS or AUTH line leaves no copy behind.
bool putLine(std::string_view line, Connection& conn) {
    if (runTimeIsUp(conn) || conn.sendFailed)
        return false;
    const Deadline ends = conn.limits.forOneWait();
    for (short wanted; (wanted = sendQueued(conn)) != 0;)
        if (!awaitSocket(conn, wanted, ends))
            return false;
    if (!conn.queued.empty()) { // the run's time ran out with lines still queued
        runTimeIsUp(conn);
        return false;
    }
    if (conn.sendFailed || !sendWhole(line, conn, ends)) {
        conn.sendFailed = true;
        return false;
    }
    return true;
}

bool queueLines(std::string_view lines, Connection& conn) {
    if (runTimeIsUp(conn) || conn.sendFailed)
        return false;
    conn.queued.append(lines);
    sendQueued(conn);
    return !conn.sendFailed;
}

namespace {

enum class Take { Peek, Consume };

// Asks the kernel to acknowledge at once what arrives next, instead of holding the ACK back in the
// hope of a reply to carry it (see AcknowledgingAtOnce). The kernel clears the flag as it sees
// fit, so it is set again before every such wait; a socket that is no TCP socket refuses it,
// which costs nothing.
void acknowledgeAtOnce(const Connection& conn) {
    const int on = 1;
    setsockopt(conn.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Receives up to `size` bytes of the connection's stream: the socket's bytes, or over TLS the
// decrypted ones. Peek leaves them there for the next receive. Returns the count, or 0 or less
// when the stream ended or failed, or when no byte came before the deadline of the line being
// read (conn.lineEnds). Waits until at least one byte is there, sending queued lines meanwhile
// whenever the socket takes them: a server that stops reading until we take its replies is never
// kept waiting by us, nor we by it.
ssize_t receive(Connection& conn, char* into, size_t size, Take take) {
    for (;;) {
        const short sending = take == Take::Peek ? sendQueued(conn) : 0;
        short wanted = POLLIN;
        if (conn.ssl != nullptr) {
            size_t got = 0;
            const int ok = take == Take::Peek ? SSL_peek_ex(conn.ssl, into, size, &got)
                                              : SSL_read_ex(conn.ssl, into, size, &got);
            if (ok == 1) {
                conn.bytesReceived += take == Take::Consume ? got : 0;
                conn.heardFrom = conn.heardFrom || got > 0;
                return static_cast<ssize_t>(got);
            }
            // Anything but a wish to wait is the end of the stream or a broken one.
            const int error = SSL_get_error(conn.ssl, ok);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return -1;
            }
            wanted = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            const ssize_t got =
                recv(conn.fd, into, size, (take == Take::Peek ? MSG_PEEK : 0) | MSG_DONTWAIT);
            if (got >= 0) {
                conn.bytesReceived += take == Take::Consume ? static_cast<uint64_t>(got) : 0;
                conn.heardFrom = conn.heardFrom || got > 0;
                return got;
            }
            if (errno == EINTR)
                continue;
            if (!wouldBlock())
                return -1;
        }
        if (wanted == POLLIN && conn.acknowledgesAtOnce)
            acknowledgeAtOnce(conn);
        if (!awaitSocket(conn, static_cast<short>(wanted | sending), conn.lineEnds))
            return -1;
    }
}

// What ends a batch of whole lines taken in one peek and one take (getLines, getLineBatch).
struct Batch {
    std::string_view last; // a line that ends it (a multi-line reply's terminator), or none
    size_t mostLines;      // it holds at most this many lines ...
    size_t lineMax;        // ... none longer than this, its line feed included
};

// Where a batch of lines peeked at in buffer[0, seen) ends: right after the first line equal to
// `batch.last` or after its mostLines-th line, else after the last line feed before a line longer
// than lineMax; 0 when the first line is not there whole within lineMax.
size_t batchEnd(const char* buffer, size_t seen, const Batch& batch) {
    size_t lineStart = 0, end = 0;
    for (size_t lines = 0; lines < batch.mostLines; ++lines) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(buffer + lineStart, '\n', seen - lineStart));
        if (lineFeed == nullptr)
            return end;
        const size_t lineEnd = static_cast<size_t>(lineFeed - buffer) + 1;
        if (lineEnd - lineStart > batch.lineMax)
            return end;
        end = lineEnd;
        if (!batch.last.empty() &&
            std::string_view(buffer + lineStart, end - lineStart) == batch.last)
            return end;
        lineStart = end;
    }
    return end;
}

// What getLine, getLines and getLineBatch share: peek, then take no byte past the end wanted. With
// a `batch` the first peek takes every whole line it shows that the batch allows (see batchEnd);
// otherwise, and when the first line is not there whole within the batch's lineMax, the call reads
// one line of at most lineMax bytes as getLine does, taking up to its first line feed only (the
// bytes after it cannot be told from a line equal to `last` without its start).
//
// Two receives per line instead of one per byte: peek at what has arrived, then take exactly the
// bytes up to and including the line feed. Bytes of a line whose line feed has not arrived yet are
// taken at once, since they belong to this line whatever follows.
//
// Over TLS the same two steps run on the decrypted stream, and the line discipline holds the same
// way. SSL_peek shows the decrypted bytes of the current record that nobody has taken yet, reading
// and decrypting the next record from the socket only when none are left (so it may show less than
// the line; the loop then goes on, as it does for a partial arrival on a plain socket). SSL_read
// then takes exactly the bytes up to the line feed; OpenSSL promises that a read after a peek
// yields at least the peeked bytes, so it takes those and no more. The rest of the record stays in
// the SSL object's buffer, and the SSL object belongs to the Connection: the next getLine on it,
// the session's or the filter's, starts with the byte after this line feed. OpenSSL reads the
// socket one record at a time (read-ahead is off, its default), so the socket never loses bytes of
// a later record either; the only buffered bytes are those of the current record, inside the
// connection.
//
// The deadline is the line's, not the receive's: it is set when the line's first byte is asked for
// and kept for the pieces of a line longer than `max`, so that a peer dribbling a byte at a time
// cannot stretch a reply past the limit.
char* receiveLines(char* buffer, int max, Connection& conn, size_t* length,
                   const std::optional<Batch>& batch) {
    if (max <= 0)
        return nullptr;
    // A server that always has the next reply ready never makes us wait: the run's end is also
    // checked before each line.
    if (!conn.midLine) {
        if (runTimeIsUp(conn))
            return nullptr;
        conn.lineEnds = conn.limits.forOneWait();
    }
    size_t count = 0;
    auto limit = static_cast<size_t>(max);
    while (count < limit) {
        char* const at = buffer + count;
        const ssize_t seen = receive(conn, at, limit - count, Take::Peek);
        if (seen <= 0)
            return nullptr;
        const auto peeked = static_cast<size_t>(seen);
        size_t lines = 0;
        if (batch && count == 0) {
            lines = batchEnd(at, peeked, *batch);
            if (lines == 0)
                limit = std::min(limit, batch->lineMax); // one line, read as getLine reads it
        } else if (const void* lineFeed = std::memchr(at, '\n', peeked); lineFeed != nullptr) {
            lines = static_cast<size_t>(static_cast<const char*>(lineFeed) - at) + 1;
        }
        // Bytes of a line whose line feed has not arrived belong to it whatever follows.
        const size_t wanted = lines == 0 ? std::min(peeked, limit - count) : lines;
        const ssize_t taken = receive(conn, at, wanted, Take::Consume);
        if (taken <= 0)
            return nullptr;
        count += static_cast<size_t>(taken);
        if (buffer[count - 1] == '\n')
            break;
    }
    buffer[count] = '\0';
    if (length != nullptr)
        *length = count;
    conn.midLine = buffer[count - 1] != '\n';
    return buffer;
}

} // namespace

char* getLine(char* buffer, int max, Connection& conn, size_t* length) {
    return receiveLines(buffer, max, conn, length, std::nullopt);
}

// Over TLS the peek shows at most the current record: a batch then ends with the record.
char* getLines(char* buffer, int max, Connection& conn, size_t* length, std::string_view last) {
    const AcknowledgingAtOnce multiLine(conn);
    return receiveLines(buffer, max, conn, length, Batch{last, SIZE_MAX, static_cast<size_t>(max)});
}

char* getLineBatch(char* buffer, int max, int lineMax, size_t mostLines, Connection& conn,
                   size_t* length) {
    if (lineMax <= 0 || mostLines == 0)
        return nullptr;
    return receiveLines(buffer, max, conn, length,
                        Batch{{}, mostLines, static_cast<size_t>(std::min(lineMax, max))});
}

void giveUpAtRunEnd(Connection& conn) {
    conn.timedOut = conn.runTimeUp = true;
    closeSocket(conn);
}

// The session ends first: its close_notify goes out on the socket (TlsSession).
void closeSocket(Connection& conn) {
    conn.ssl.reset();
    conn.fd.reset();
}

Connection::~Connection() {
    closeSocket(*this);
}
