// The exchange of one POP3 conversation (RFC 1939): the state its steps (login, the listings, the
// walk, QUIT) share, and one command and its status line at a time. A missing reply is never
// taken for one: it means the connection is gone, which is said once on the error stream.
#pragma once

#include "net/connection.h"
#include "session/reply.h"
#include "session/response_code.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// The state of one conversation, passed to its steps.
struct Session {
    std::string_view server;
    int verbose = 0;
    FILE* out = stdout;        // the lines people and scripts read: counts, deletions, refusals
    FILE* errStream = nullptr; // failures to connect, a lost connection, explanations
    Connection conn;
    std::array<char, kExchangeSize> reply{};
    bool lossReported = false;
    std::string host; // whom the certificate must name after STLS
    // Whether the server takes pipelined commands, once a CAPA reply said so on the connection as
    // it is now (cleared when TLS starts, since what was said before it could have been changed).
    std::optional<bool> pipelines;
    // The response code (RFC 2449) of the last refusal that ended a step, for the run's report.
    ResponseCode refusalCode = ResponseCode::None;
    std::string refusalReply; // ... and its status line, as the server sent it (untrusted)
    // LIST went out in the same write as STAT, to a server that pipelines, and its reply is still
    // to be read: by the walk's listing, or before QUIT when no walk reads it.
    bool listPending = false;
};

// Whether a status line is positive ("+OK", or a SASL challenge "+ "). `reply` is untrusted.
bool isPositive(const char* reply);

// Says once, on the error stream, that the connection is gone (or why it was given up on), and
// lets it go. Always returns nullptr, for the callers' convenience.
const char* connectionLost(Session& session);

// Reads one reply into the session's buffer; nullptr when the connection is gone. The reply is
// untrusted.
const char* readReply(Session& session);

// Sends one command (with its "\r\n") and reads its reply; nullptr when the connection is gone.
const char* sendCommand(Session& session, std::string_view command);
