#include "judge/filter.h"

#include "system/terminal.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace {

// Shared by every relay: a 65000-byte line is too large for the stack, and lines are written to
// the filter straight from here, never copied.
char response[kResponseSize];

} // namespace

void reportFilterNotRun(FILE* errStream, const std::string& filterCmd, const std::string& why) {
    std::fflush(stdout); // what was said before this happened comes first in a shared pipe
    std::fprintf(errStream,
                 "Could not run the filter command %s: %s; no more messages are judged or "
                 "deleted\n",
                 filterCmd.c_str(), why.c_str());
}

namespace {

// The whole terminating line of a multi-line reply (RFC 1939, section 3).
bool isTerminator(const char* line, size_t length) {
    return length == 3 && std::memcmp(line, ".\r\n", 3) == 0;
}

// The reply as it is received: after the status line, a batch of whole lines at a time (two
// receives for all the lines that have arrived, instead of two per line), handed on one piece at
// a time. A batch never goes past the terminating line, so no byte of a later reply is taken.
struct Pieces {
    size_t at = 0, end = 0; // the part of `batch` not yet handed on
    bool batches = false;   // past a positive status line: whole lines may be taken at once
};

// Shared by every relay, like `response`.
char batch[kResponseSize];

// Reads one piece of the reply into `response`: a line, or a part of a line longer than respLen.
// Returns false when the connection broke off, in which case it has been closed.
bool readPiece(Connection& conn, Pieces& pieces, size_t& length, int verbose, std::string* echo,
               FILE* out) {
    if (pieces.at == pieces.end) {
        size_t got = 0;
        // The status line alone: a negative one is all there is of the reply.
        const char* received = pieces.batches ? getLines(batch, respLen, conn, &got, ".\r\n")
                                              : getLine(batch, respLen, conn, &got);
        if (received == nullptr) {
            closeSocket(conn);
            return false;
        }
        pieces.at = 0;
        pieces.end = got;
    }
    const char* start = batch + pieces.at;
    const size_t left = pieces.end - pieces.at;
    const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', left));
    length = lineFeed != nullptr ? static_cast<size_t>(lineFeed - start) + 1 : left;
    std::memcpy(response, start, length);
    response[length] = '\0';
    pieces.at += length;
    if (verbose > 2) {
        constexpr std::string_view kEcho = "Received response: ";
        const std::string shown = shownText(out, std::string_view(response, length));
        if (echo != nullptr) {
            echo->append(kEcho).append(shown);
        } else {
            std::fwrite(kEcho.data(), 1, kEcho.size(), out);
            std::fwrite(shown.data(), 1, shown.size(), out);
        }
    }
    return true;
}

bool endsLine(size_t length) {
    return response[length - 1] == '\n';
}

// Reads and drops the rest of a reply, so that none of it is taken for the reply to a later
// command: up to the terminating line of a multi-line reply, or (`toLineEnd`) only to the end of
// the line under way. `atLineStart` tells whether the next piece begins a line. Returns `ended`,
// or Relay::Lost when the connection broke off first.
Relay drainReply(Connection& conn, Pieces& pieces, bool atLineStart, bool toLineEnd, Relay ended,
                 int verbose, std::string* echo, FILE* out) {
    if (toLineEnd && atLineStart)
        return ended;
    size_t length = 0;
    while (readPiece(conn, pieces, length, verbose, echo, out)) {
        if (atLineStart && isTerminator(response, length))
            return ended;
        atLineStart = endsLine(length);
        if (toLineEnd && atLineStart)
            return ended;
    }
    return Relay::Lost;
}

} // namespace

Relay relayTop(Connection& conn, HeadSink* sink, int verbose, std::string* echo, FILE* out) {
    const AcknowledgingAtOnce multiLine(conn);
    Pieces pieces;
    size_t length = 0;
    if (!readPiece(conn, pieces, length, verbose, echo, out))
        return Relay::Lost;
    // A negative reply is one line, which may be longer than a piece: its rest is read too.
    if (response[0] != '+')
        return drainReply(conn, pieces, endsLine(length), true, Relay::Refused, verbose, echo, out);

    // Only a piece that starts a line can be the terminator, so a continuation of a cut line that
    // happens to read ".\r\n" is passed on as data.
    bool atLineStart = true;
    do {
        if (atLineStart && isTerminator(response, length))
            return Relay::Complete;
        atLineStart = endsLine(length);
        // Once the positive status line has ended, the reply is lines up to its terminator.
        pieces.batches = pieces.batches || atLineStart;
        if (sink == nullptr || !sink->write(response, length))
            return drainReply(conn, pieces, atLineStart, false, Relay::WriteFailed, verbose, echo,
                              out);
    } while (readPiece(conn, pieces, length, verbose, echo, out));
    return Relay::Lost;
}

std::string topCommand(int msgNo, int bodyLines) {
    char command[48];
    std::snprintf(command, sizeof command, "TOP %d %d\r\n", msgNo, bodyLines);
    return command;
}

RulesSink::RulesSink(const HeadRules& rules, Deadline runEnds)
    : judge_(rules, runEnds.isSet()
                        ? std::function<bool()>([runEnds] { return runEnds.hasPassed(); })
                        : std::function<bool()>()) {}

bool RulesSink::write(const char* data, size_t size) {
    if (!statusLineRead_) {
        const char* lineFeed = static_cast<const char*>(std::memchr(data, '\n', size));
        if (lineFeed == nullptr)
            return true; // a status line longer than one piece
        statusLineRead_ = true;
        size -= static_cast<size_t>(lineFeed + 1 - data);
        data = lineFeed + 1;
    }
    judge_.write(data, size);
    return !judge_.ranOutOfTime();
}

bool Selection::isPicked(int msgNo) const {
    return picked != nullptr && picked->contains(msgNo);
}
