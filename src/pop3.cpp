#include "pop3.h"

#include "numbers.h"
#include "pipeline.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

const char* const filterResultNames[3] = {"keep", "delete", "error"};

char* getReply(std::array<char, kExchangeSize>& buffer, Connection& conn) {
    size_t length = 0;
    if (getLine(buffer.data(), kReplyMax, conn, &length) == nullptr)
        return nullptr;
    if (buffer[length - 1] != '\n') {
        std::array<char, kExchangeSize> rest;
        do {
            if (getLine(rest.data(), kReplyMax, conn, &length) == nullptr)
                return nullptr;
        } while (rest[length - 1] != '\n');
    }
    return buffer.data();
}

namespace {

// The state of one conversation, passed to the steps below.
struct Session {
    std::string_view server;
    int verbose = 0;
    FILE* errStream = nullptr;
    Connection conn;
    std::array<char, kExchangeSize> reply{};
    bool lossReported = false;
    int timeoutSeconds = 0;
};

bool isPositive(const char* reply) {
    return reply[0] == '+';
}

// Says once that the connection is gone and lets it go. Always returns nullptr, for the callers'
// convenience.
const char* connectionLost(Session& session) {
    const int length = static_cast<int>(session.server.size());
    if (session.conn.timedOut)
        std::fprintf(session.errStream, "Gave up on %.*s: no answer within %d seconds\n", length,
                     session.server.data(), session.timeoutSeconds);
    else
        std::fprintf(session.errStream, "Lost the connection to %.*s\n", length,
                     session.server.data());
    session.lossReported = true;
    closeSocket(session.conn);
    return nullptr;
}

// Reads one reply into the session's buffer. A missing reply is never taken for one: it means the
// connection is gone, which is said once on the error stream.
const char* readReply(Session& session) {
    if (getReply(session.reply, session.conn) == nullptr)
        return connectionLost(session);
    return session.reply.data();
}

// Sends one command and reads its reply; nullptr when the connection is gone.
const char* sendCommand(Session& session, std::string_view command) {
    if (!putLine(command, session.conn))
        return connectionLost(session);
    return readReply(session);
}

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Overwrites a secret before its storage is released, in a way the compiler may not drop.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

enum class Step { Continue, Stop };

// USER then PASS. Both values are checked before either is sent, so that a line break in the
// password cannot ride in behind an accepted user name either.
SessionOutcome logIn(Session& session, std::optional<std::string_view> user,
                     std::optional<std::string_view> password) {
    if (!user || !password) {
        std::fprintf(session.errStream, "No %s given; nothing was sent to the server\n",
                     !user ? "user name" : "password");
        return SessionOutcome::LoginRefused;
    }
    if (holdsLineBreak(*user) || holdsLineBreak(*password)) {
        std::fprintf(session.errStream,
                     "The %s holds a line break; it was not sent to the server\n",
                     holdsLineBreak(*user) ? "user name" : "password");
        return SessionOutcome::LoginRefused;
    }
    for (const bool isPassword : {false, true}) {
        std::string command = isPassword ? "PASS " : "USER ";
        command.append(isPassword ? *password : *user).append("\r\n");
        const char* reply = sendCommand(session, command);
        wipe(command);
        if (reply == nullptr)
            return SessionOutcome::ConnectionLost;
        if (!isPositive(reply)) {
            std::printf("login failed: %s", reply);
            return SessionOutcome::LoginRefused;
        }
    }
    return SessionOutcome::Completed;
}

// Sends DELE for message `number`. Returns Stop when the server refused it (the walk ends there)
// and nullopt when the connection is gone.
std::optional<Step> deleteMessage(Session& session, int number) {
    char command[32];
    std::snprintf(command, sizeof command, "DELE %d\r\n", number);
    const char* reply = sendCommand(session, command);
    if (reply == nullptr)
        return std::nullopt;
    if (!isPositive(reply)) {
        std::printf("Error deleting msg #%d: %s", number, reply);
        return Step::Stop;
    }
    return Step::Continue;
}

// Message numbers are ints; a hostile count beyond that range ends the walk at INT_MAX instead of
// overflowing the number.
int lastMessageNumber(long count) {
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Deletes messages 1 to last in order, one command at a time, stopping at the first refusal.
WalkEnd deleteAll(Session& session, int last) {
    for (int n = 1; n <= last; ++n) {
        if (session.verbose)
            std::printf("deleting msg #%d\n", n);
        const auto step = deleteMessage(session, n);
        if (!step)
            return WalkEnd::ConnectionLost;
        if (*step == Step::Stop)
            break;
    }
    return WalkEnd::Finished;
}

// Lets the filter command judge every message, one at a time, and deletes those it selects (only
// with `deleteMessages`: without it the walk is a dry run).
WalkEnd filterAll(Session& session, int last, bool deleteMessages, const std::string& filterCmd,
                  int bodyLines) {
    for (int n = 1; n <= last; ++n) {
        const FilterResult result =
            checkFilter(filterCmd, bodyLines, session.conn, n, session.verbose);
        if (session.verbose)
            std::printf("Filter result for msg %d: %s\n", n, filterResultNames[result]);
        // The filter runner lets the connection go when the reply broke off. Whatever the verdict
        // on the partial head, nothing is deleted, because no QUIT can follow.
        if (!session.conn.isOpen())
            return WalkEnd::ConnectionLost;
        if (result != FILTER_DELETE)
            continue;
        if (session.verbose)
            std::printf("deleting msg #%d\n", n);
        if (!deleteMessages)
            continue;
        const auto step = deleteMessage(session, n);
        if (!step)
            return WalkEnd::ConnectionLost;
        if (*step == Step::Stop)
            break;
    }
    return WalkEnd::Finished;
}

// Capability names are case-insensitive (RFC 2449, section 6).
bool namesPipelining(std::string_view line) {
    constexpr std::string_view kName = "PIPELINING";
    if (line.size() < kName.size())
        return false;
    for (size_t i = 0; i < kName.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != kName[i])
            return false;
    const std::string_view after = line.substr(kName.size());
    return after.empty() || after[0] == ' ' || after[0] == '\r' || after[0] == '\n';
}

// Asks the server for its capabilities (CAPA, RFC 2449) and tells whether it takes pipelined
// commands. A server without CAPA answers negatively: no pipelining. Nullopt when the connection
// is gone.
std::optional<bool> serverPipelines(Session& session) {
    const char* status = sendCommand(session, "CAPA\r\n");
    if (status == nullptr)
        return std::nullopt;
    if (!isPositive(status))
        return false;
    bool found = false;
    for (;;) {
        const char* line = readReply(session); // a cut line's rest is dropped with it
        if (line == nullptr)
            return std::nullopt;
        if (std::strcmp(line, ".\r\n") == 0)
            return found;
        found = found || namesPipelining(line);
    }
}

// Walks messages 1 to count: deletes them all, or lets the filter choose. Pipelines the commands
// when the walk is long and the server allows it, and runs several filters at once when asked.
SessionOutcome walkMailbox(Session& session, long count, bool deleteMessages,
                           std::optional<std::string_view> filterCmd, int bodyLines,
                           const SessionOptions& options) {
    const std::string command(filterCmd.value_or(""));
    if (filterCmd)
        std::printf("Filtering %ld messages in mailbox: %s\n", count, command.c_str());
    else
        std::printf("Deleting %ld messages in mailbox\n", count);
    const int last = lastMessageNumber(count);
    if (last < 1)
        return SessionOutcome::Completed;

    size_t window = 1;
    if (options.pipelining && count > kPipelineThreshold) {
        const auto pipelines = serverPipelines(session);
        if (!pipelines)
            return SessionOutcome::ConnectionLost;
        if (*pipelines)
            window = kPipelineWindow;
    }

    WalkEnd end;
    if (window == 1 && options.jobs <= 1) {
        end = filterCmd ? filterAll(session, last, deleteMessages, command, bodyLines)
                        : deleteAll(session, last);
    } else {
        const WalkPlan plan{last,        deleteMessages,  filterCmd ? &command : nullptr,
                            bodyLines,   session.verbose, window,
                            options.jobs};
        end = runWalk(session.conn, plan, session.errStream);
    }
    switch (end) {
    case WalkEnd::Finished:
        return SessionOutcome::Completed;
    case WalkEnd::ConnectionLost:
        if (!session.lossReported)
            connectionLost(session);
        return SessionOutcome::ConnectionLost;
    case WalkEnd::UndoFailed:
        closeSocket(session.conn);
        return SessionOutcome::UndoFailed;
    }
    return SessionOutcome::ConnectionLost;
}

} // namespace

long parseStatCount(std::string_view reply) {
    constexpr std::string_view kPositive = "+OK";
    if (reply.substr(0, kPositive.size()) != kPositive)
        return -1;
    return parseLeadingLong(reply.substr(kPositive.size())).value_or(-1);
}

SessionOutcome pop3session(std::optional<std::string_view> server,
                           std::optional<std::string_view> user,
                           std::optional<std::string_view> password, int verbose,
                           bool deleteMessages, FILE* errStream, int bodyLines,
                           std::optional<std::string_view> filterCmd,
                           const SessionOptions& options) {
    if (!server) {
        std::fprintf(errStream, "No server given; no connection was tried\n");
        return SessionOutcome::NoConnection;
    }
    std::string error;
    const auto address = parseServer(*server, error);
    Connection conn;
    if (address)
        conn = getSocket(address->host, address->port, verbose, errStream, address->tls,
                         options.timeoutSeconds);
    if (!conn.isOpen()) {
        std::fprintf(errStream, "Unable to open connection to %.*s\n",
                     static_cast<int>(server->size()), server->data());
        return SessionOutcome::NoConnection;
    }
    return pop3conversation(std::move(conn), *server, user, password, verbose, deleteMessages,
                            errStream, bodyLines, filterCmd, options);
}

SessionOutcome pop3conversation(Connection conn, std::string_view server,
                                std::optional<std::string_view> user,
                                std::optional<std::string_view> password, int verbose,
                                bool deleteMessages, FILE* errStream, int bodyLines,
                                std::optional<std::string_view> filterCmd,
                                const SessionOptions& options) {
    Session session;
    session.server = server;
    session.verbose = verbose;
    session.errStream = errStream;
    session.conn = std::move(conn);
    session.timeoutSeconds = options.timeoutSeconds;

    const char* banner = readReply(session);
    if (banner == nullptr)
        return SessionOutcome::ConnectionLost;
    if (verbose)
        std::printf("Banner: %s", banner);

    if (const auto login = logIn(session, user, password); login != SessionOutcome::Completed)
        return login;

    const char* stat = sendCommand(session, "STAT\r\n");
    if (stat == nullptr)
        return SessionOutcome::ConnectionLost;
    if (verbose)
        std::printf("Status: %s", stat);
    if (isPositive(stat)) {
        const long count = parseStatCount(stat);
        if (filterCmd || deleteMessages) {
            const SessionOutcome walked =
                walkMailbox(session, count, deleteMessages, filterCmd, bodyLines, options);
            if (walked != SessionOutcome::Completed)
                return walked;
        } else {
            std::printf("Found %ld messages in mailbox\n", count);
        }
    }

    const char* bye = sendCommand(session, "QUIT\r\n");
    if (bye == nullptr)
        return SessionOutcome::ConnectionLost;
    if (!isPositive(bye)) {
        std::printf("QUIT failed: %s", bye);
        return SessionOutcome::QuitRefused;
    }
    closeSocket(session.conn);
    return SessionOutcome::Completed;
}
