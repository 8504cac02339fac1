#include "pop3.h"

#include "filter.h"
#include "numbers.h"
#include "socket.h"

#include <array>
#include <climits>
#include <cstring>
#include <string>

namespace {

// The exchange buffer of the conversation. Replies are read up to one byte less, leaving room for
// the terminating NUL; a longer reply line is cut there and its rest read as the next reply.
constexpr size_t kExchangeSize = 2560;
constexpr int kReplyMax = static_cast<int>(kExchangeSize) - 1;

// The state of one conversation, passed to the steps below.
struct Session {
    std::string_view server;
    int verbose = 0;
    FILE* errStream = nullptr;
    Connection conn;
    std::array<char, kExchangeSize> reply{};
};

bool isPositive(const char* reply) { return reply[0] == '+'; }

// Reads one reply into the session's buffer. A missing reply is never taken for one: it means the
// connection is gone, which is said once on the error stream.
const char* readReply(Session& session);

// Says once that the connection is gone and lets it go. Always returns nullptr, for the callers'
// convenience.
const char* connectionLost(Session& session) {
    std::fprintf(session.errStream, "Lost the connection to %.*s\n",
                 static_cast<int>(session.server.size()), session.server.data());
    closeSocket(session.conn);
    return nullptr;
}

const char* readReply(Session& session) {
    if (getLine(session.reply.data(), kReplyMax, session.conn) == nullptr)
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
int lastMessageNumber(long count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// Deletes messages 1 to count in order, stopping at the first refusal. Returns false when the
// connection is gone.
bool deleteAll(Session& session, long count) {
    std::printf("Deleting %ld messages in mailbox\n", count);
    const int last = lastMessageNumber(count);
    for (int n = 1; n <= last; ++n) {
        if (session.verbose)
            std::printf("deleting msg #%d\n", n);
        const auto step = deleteMessage(session, n);
        if (!step)
            return false;
        if (*step == Step::Stop)
            break;
    }
    return true;
}

// Lets the filter command judge every message and deletes those it selects (only with
// `deleteMessages`: without it the walk is a dry run). Returns false when the connection is gone.
bool filterAll(Session& session, long count, bool deleteMessages, std::string_view filterCmd,
               int bodyLines) {
    const std::string command(filterCmd);
    std::printf("Filtering %ld messages in mailbox: %s\n", count, command.c_str());
    const int last = lastMessageNumber(count);
    for (int n = 1; n <= last; ++n) {
        const FilterResult result =
            checkFilter(command, bodyLines, session.conn, n, session.verbose);
        if (session.verbose)
            std::printf("Filter result for msg %d: %s\n", n, filterResultNames[result]);
        // The filter runner lets the connection go when the reply broke off. Whatever the verdict
        // on the partial head, nothing is deleted, because no QUIT can follow.
        if (!session.conn.isOpen()) {
            connectionLost(session);
            return false;
        }
        if (result != FILTER_DELETE)
            continue;
        if (session.verbose)
            std::printf("deleting msg #%d\n", n);
        if (!deleteMessages)
            continue;
        const auto step = deleteMessage(session, n);
        if (!step)
            return false;
        if (*step == Step::Stop)
            break;
    }
    return true;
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
                           std::optional<std::string_view> filterCmd) {
    if (!server) {
        std::fprintf(errStream, "No server given; no connection was tried\n");
        return SessionOutcome::NoConnection;
    }
    Session session;
    session.server = *server;
    session.verbose = verbose;
    session.errStream = errStream;

    std::string error;
    const auto address = parseServer(*server, error);
    if (address)
        session.conn = getSocket(address->host, address->port, verbose, errStream, address->tls);
    if (!session.conn.isOpen()) {
        std::fprintf(errStream, "Unable to open connection to %.*s\n",
                     static_cast<int>(server->size()), server->data());
        return SessionOutcome::NoConnection;
    }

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
        bool connected;
        if (filterCmd)
            connected = filterAll(session, count, deleteMessages, *filterCmd, bodyLines);
        else if (deleteMessages)
            connected = deleteAll(session, count);
        else {
            std::printf("Found %ld messages in mailbox\n", count);
            connected = true;
        }
        if (!connected)
            return SessionOutcome::ConnectionLost;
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
