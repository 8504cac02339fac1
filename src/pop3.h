// Mailbox session: one POP3 conversation (RFC 1939) that logs in, asks STAT for the number of
// messages and then reports it, deletes every message, or lets a filter command choose which to
// delete. Once logged in the session always ends with QUIT, which is when the server carries out
// the deletions; on every path that loses the connection it sends nothing more, so that nothing is
// deleted.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

// How a session ended, from the caller's point of view.
enum class SessionOutcome {
    Completed,      // the conversation reached QUIT (a refused STAT or DELE included)
    NoConnection,   // the server could not be resolved or reached
    ConnectionLost, // the server closed or the network failed mid-conversation
    LoginRefused,   // USER or PASS refused, or refused here because they hold a line break
    QuitRefused,    // the server answered QUIT negatively: deletions may not have been made
};

// Runs one conversation with `server` ("host[:port]", "pop3://host[:port]" or, over TLS,
// "pop3s://host[:port]": see parseServer).
// `server`, `user` and `password` are absent only in CGI mode when the query lacks them: an absent
// server is never looked up, an absent user name or password is never sent. Progress, results and
// the server's refusals go to standard output; the failure to connect and a lost connection are
// reported on `errStream`. With `deleteMessages` the selected messages are deleted; with a
// `filterCmd` each message's head (TOP with `bodyLines` body lines) is judged by that command,
// otherwise every message is selected. Server replies are untrusted.
SessionOutcome pop3session(std::optional<std::string_view> server,
                           std::optional<std::string_view> user,
                           std::optional<std::string_view> password, int verbose,
                           bool deleteMessages, FILE* errStream, int bodyLines,
                           std::optional<std::string_view> filterCmd);

// Reads the message count out of a STAT reply as sscanf(reply, "+OK %ld", &count) would: the
// literal "+OK", optional white space, a signed decimal number. Returns -1 when the reply does not
// fit; a count beyond the range of long is clamped instead of overflowing. `reply` is untrusted.
long parseStatCount(std::string_view reply);
