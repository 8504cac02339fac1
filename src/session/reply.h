// A POP3 reply line (RFC 1939, section 3): the status line that answers every command, read off
// the line connection into a fixed buffer. Below both the session (pop3) and the pipelined walk
// (pipeline), which read replies on the same connection.
#pragma once

#include "net/connection.h"

#include <array>
#include <cstddef>
#include <vector>

// The exchange buffer of the conversation. Replies are read up to one byte less, leaving room for
// the terminating NUL. RFC 2449, section 4, bounds a status line at 512 octets with its CRLF, but
// servers overrun it in greetings and refusals, and an AUTH challenge (RFC 5034, section 4) is
// bounded by nothing but the mechanism: five times the RFC's line keeps every reply we have seen
// whole while a hostile one costs no more than this.
constexpr size_t kExchangeSize = 2560;
constexpr int kReplyMax = static_cast<int>(kExchangeSize) - 1;

// Reads one reply line into `buffer`. A line longer than kReplyMax is cut there and the rest of it
// read and dropped, so that it is never taken for the reply to the next command. Returns the
// buffer, or nullptr when the connection is gone. The reply is untrusted.
char* getReply(std::array<char, kExchangeSize>& buffer, Connection& conn);

// The single-line replies of commands sent together (the DELEs of a pipelined walk), read the way
// getReply reads them, but taken off the connection in batches: every whole line that has arrived,
// up to as many as the caller awaits, in one peek and one take (getLineBatch), then handed out one
// at a time. A reader asks for no more lines than the single-line replies it has in flight, so
// the lines held here are all replies to its own commands, and the next reader (a TOP's relay)
// finds its reply on the connection, as after getReply.
class ReplyBatch {
  public:
    // Reads the next reply line into `buffer` exactly as getReply would: the same line, cut at
    // kReplyMax with its rest dropped, nullptr when the connection is gone, and the run's end
    // checked before each line. `awaited` is how many single-line replies the caller awaits in a
    // row, this one included; when no line is held, up to that many are taken. The reply is
    // untrusted.
    char* next(std::array<char, kExchangeSize>& buffer, Connection& conn, size_t awaited);

    // Whether lines taken off the connection wait here: the caller must read them (with next)
    // before it reads the connection in any other way.
    bool holding() const { return at_ < end_; }

  private:
    std::vector<char> lines_; // allocated at the first batch
    size_t at_ = 0;           // the next line held starts here ...
    size_t end_ = 0;          // ... and the lines held end here
};
