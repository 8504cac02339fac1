// A POP3 reply line (RFC 1939, section 3): the status line that answers every command, read off
// the line connection into a fixed buffer. Below both the session (pop3) and the pipelined walk
// (pipeline), which read replies on the same connection.
#pragma once

#include "connection.h"

#include <array>
#include <cstddef>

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
