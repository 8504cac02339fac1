// Message filter: an outside command judges one message from its head. The runner starts the
// command through the shell with a pipe to its standard input, asks the server for the message's
// head with TOP (RFC 1939) on the session's connection, relays the reply into the pipe and reads
// the verdict from the command's exit status: 0 deletes, anything else keeps.
#pragma once

#include "socket.h"

#include <string>

// The verdict on one message. The values are fixed: they index filterResultNames.
enum FilterResult : int {
    FILTER_KEEP = 0,   // the filter ended with a non-zero status, by a signal, or the close failed
    FILTER_DELETE = 1, // the filter exited with status 0
    FILTER_ERROR = 2,  // the filter could not be started or fed, or the server refused TOP
};

// The display names of the verdicts, indexed by FilterResult.
extern const char* const filterResultNames[3];

// The line buffer of the relay and its read limit: two below the buffer's size. A longer line of
// the reply reaches the filter in pieces of at most respLen bytes.
constexpr int kResponseSize = 65000;
constexpr int respLen = kResponseSize - 2;

// Judges message `msgNo`. Borrows `conn`, which must be in the transaction state with no command
// outstanding, and leaves it the same way: the whole TOP reply, up to and including its
// terminating line, is read before returning. When the reply breaks off the connection is closed,
// which the caller sees as !conn.isOpen(). What the filter receives is the reply as the server
// sent it (status line, header, `bodyLines` body lines, dot-stuffing kept) without the
// terminating line. A negative TOP reply is judged FILTER_ERROR: a message the filter never saw is
// never deleted. No TOP is sent when the command cannot be started. At a verbosity above 1 the
// command sent is echoed, above 2 every line received. The reply is untrusted.
FilterResult checkFilter(const std::string& filterCmd, int bodyLines, Connection& conn, int msgNo,
                         int verbose);
