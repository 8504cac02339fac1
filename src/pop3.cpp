#include "pop3.h"

#include "base64.h"
#include "message_runs.h"
#include "numbers.h"
#include "pipeline.h"
#include "progress.h"
#include "secret.h"
#include "terminal.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The state of one conversation, passed to the steps below.
struct Session {
    std::string_view server;
    int verbose = 0;
    FILE* errStream = nullptr;
    Connection conn;
    std::array<char, kExchangeSize> reply{};
    bool lossReported = false;
    std::string host;                 // whom the certificate must name after STLS
    ProgressLine* progress = nullptr; // during a walk: erased before any other line is printed
    // Whether the server takes pipelined commands, once a CAPA reply said so on the connection as
    // it is now (cleared when TLS starts, since what was said before it could have been changed).
    std::optional<bool> pipelines;
};

// Takes the progress line, if any, off the terminal before a line of its own is printed.
void eraseProgress(Session& session) {
    if (session.progress != nullptr)
        session.progress->erase();
}

bool isPositive(const char* reply) {
    return reply[0] == '+';
}

// A SASL challenge ("+ " and base64, RFC 5034), as opposed to "+OK".
bool isChallenge(const char* reply) {
    return reply[0] == '+' && std::strncmp(reply, "+OK", 3) != 0;
}

// Says once that the connection is gone and lets it go. Always returns nullptr, for the callers'
// convenience.
const char* connectionLost(Session& session) {
    eraseProgress(session);
    const int length = static_cast<int>(session.server.size());
    if (session.conn.timedOut)
        std::fprintf(session.errStream, "Gave up on %.*s: %s\n", length, session.server.data(),
                     timeLimitReason(session.conn.limits, session.conn.runTimeUp).c_str());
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

enum class Step { Continue, Stop };

// A refusal of a login over a plain connection that says why: the server takes no password
// without TLS (Dovecot's "[AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS)
// connections", and the like elsewhere).
bool wantsTls(const Session& session, std::string_view reply) {
    return session.conn.ssl == nullptr &&
           (containsIgnoringCase(reply, "plaintext") || containsIgnoringCase(reply, "plain text"));
}

// Follows the refusal of a login with the way out, when the server refused it for want of TLS.
void hintAtTls(const Session& session, std::string_view reply) {
    if (wantsTls(session, reply))
        std::printf("The server takes passwords only over TLS: use pop3s:// or --starttls\n");
}

// Checks what any login needs before a byte of it is sent: both values there, no line break in
// either (it would end the command and let the rest ride in as another).
bool loginValuesUsable(Session& session, std::optional<std::string_view> user,
                       std::optional<std::string_view> password) {
    if (!user || !password) {
        std::fprintf(session.errStream, "No %s given; nothing was sent to the server\n",
                     !user ? "user name" : "password");
        return false;
    }
    if (holdsLineBreak(*user) || holdsLineBreak(*password)) {
        std::fprintf(session.errStream,
                     "The %s holds a line break; it was not sent to the server\n",
                     holdsLineBreak(*user) ? "user name" : "password");
        return false;
    }
    return true;
}

// USER then PASS. Both values are checked before either is sent, so that a line break in the
// password cannot ride in behind an accepted user name either.
SessionOutcome logIn(Session& session, std::optional<std::string_view> user,
                     std::optional<std::string_view> password) {
    if (!loginValuesUsable(session, user, password))
        return SessionOutcome::LoginRefused;
    for (const bool isPassword : {false, true}) {
        const std::string_view verb = isPassword ? "PASS " : "USER ";
        const std::string_view value = isPassword ? *password : *user;
        Secret command;
        command.reserve(verb.size() + value.size() + 2);
        command.append(verb);
        command.append(value);
        command.append("\r\n");
        const char* reply = sendCommand(session, command.view());
        command.clear();
        if (reply == nullptr)
            return SessionOutcome::ConnectionLost;
        if (!isPositive(reply)) {
            std::printf("login failed: %s", shownText(stdout, reply).c_str());
            hintAtTls(session, reply);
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
        eraseProgress(session);
        std::printf("Error deleting msg #%d: %s", number, shownText(stdout, reply).c_str());
        return Step::Stop;
    }
    return Step::Continue;
}

// Message numbers are ints; a hostile count beyond that range ends the walk at INT_MAX instead of
// overflowing the number.
int lastMessageNumber(long count) {
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Deletes `messages` in order, one command at a time, stopping at the first refusal. The run's end
// is checked before each message too, not only while the server is awaited.
WalkEnd deleteAll(Session& session, const MessageRuns& messages) {
    for (MessageRuns::Cursor next(messages); !next.atEnd();) {
        if (runTimeIsUp(session.conn))
            return WalkEnd::ConnectionLost;
        const int n = next.next();
        if (session.verbose)
            std::printf("deleting msg #%d\n", n);
        const auto step = deleteMessage(session, n);
        if (!step)
            return WalkEnd::ConnectionLost;
        if (*step == Step::Stop)
            break;
        if (session.progress != nullptr)
            session.progress->update(n, n);
    }
    return WalkEnd::Finished;
}

// Lets the selection judge each of `messages`, one at a time, and deletes those it selects (only
// with `deleteMessages`: without it the walk is a dry run). A filter command that cannot be run
// ends the walk at once: it would fail on every later message too. A verdict by size alone asks
// the server nothing, so the run's end is checked before each message, as a wait checks it.
WalkEnd filterAll(Session& session, const MessageRuns& messages, bool deleteMessages,
                  const Selection& selection, int bodyLines) {
    long deleted = 0;
    for (MessageRuns::Cursor next(messages); !next.atEnd();) {
        if (runTimeIsUp(session.conn))
            return WalkEnd::ConnectionLost;
        const int n = next.next();
        if (session.progress != nullptr)
            session.progress->update(n - 1, deleted);
        std::string whyNotRun;
        const FilterResult result =
            judgeMessage(selection, bodyLines, session.conn, n, session.verbose, whyNotRun);
        if (session.verbose)
            std::printf("Filter result for msg %d: %s\n", n, filterResultNames[result]);
        // The filter runner lets the connection go when the reply broke off. Whatever the verdict
        // on the partial head, nothing is deleted, because no QUIT can follow.
        if (!session.conn.isOpen())
            return WalkEnd::ConnectionLost;
        if (result == FILTER_NOT_RUN) {
            eraseProgress(session);
            reportFilterNotRun(session.errStream, *selection.command, whyNotRun);
            return WalkEnd::FilterNotRun;
        }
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
        ++deleted;
    }
    return WalkEnd::Finished;
}

// The most runs a LIST scan listing is kept in (the messages named and those above the size limit,
// 8 bytes a run). A listing whose sizes keep crossing the limit, or whose numbers keep skipping,
// makes a run of nearly every line, and a hostile server can send billions of lines. Two
// mebibytes hold a quarter of a million stretches, more than any mailbox a person keeps shows; a
// listing with more is walked up to the last message kept, and a later run takes the rest.
constexpr size_t kMaxListedRuns = size_t{1} << 18;

// What a LIST scan listing said, as runs, in ascending message order: its memory grows with the
// stretches of sizes, not with the messages.
struct SizeListing {
    MessageRuns named;  // the messages it plainly gave a size for
    MessageRuns large;  // those of them larger than the limit
    int lastListed = 0; // the highest message named so far: a line must name one above it
    bool full = false;  // kMaxListedRuns were reached: the lines after that were passed over
};

// Reads one line of a LIST scan listing ("msg size", RFC 1939) and notes the message, and whether
// it is larger than `limit`. Listings out of order, out of range or malformed are passed over: a
// message is only selected by a size the server plainly stated for it. Only the first kReplyMax
// bytes of a line count, up to a NUL, as for any reply line. `line` is untrusted.
void noteSize(std::string_view line, int last, long limit, SizeListing& listing) {
    const std::string_view text =
        line.substr(0, std::min(line.find('\0'), static_cast<size_t>(kReplyMax)));
    const size_t space = text.find(' ');
    if (listing.full || space == std::string_view::npos)
        return;
    const auto number = parseStrictNumber(text.substr(0, space), 1, last);
    const auto size = parseLeadingLong(text.substr(space + 1));
    if (!number || !size || *number <= listing.lastListed)
        return;
    const int n = static_cast<int>(*number);
    const bool large = *size > limit;
    const size_t runs = listing.named.runs().size() + listing.large.runs().size() +
                        listing.named.startsRun(n) + (large && listing.large.startsRun(n));
    if (runs > kMaxListedRuns) {
        listing.full = true;
        return;
    }
    listing.lastListed = n;
    listing.named.add(n);
    if (large)
        listing.large.add(n);
}

enum class Listing { Read, Refused, Lost };

// The most bytes of a LIST reply taken at once: a batch of some 5,000 lines of "msg size". It is
// allocated once for the listing.
constexpr int kListBatchBytes = 64 * 1024;

// Asks for every message's size with one LIST and notes, in ascending order, the messages it
// names up to `last` and those of them larger than `limit`, whatever the server sends.
Listing listSizes(Session& session, int last, long limit, SizeListing& listing) {
    const char* status = sendCommand(session, "LIST\r\n");
    if (status == nullptr)
        return Listing::Lost;
    if (!isPositive(status)) {
        std::printf("LIST failed: %s", shownText(stdout, status).c_str());
        return Listing::Refused;
    }
    // Batches of lines: two receives for each instead of two for each line of a listing that may
    // run to millions. A line longer than a batch comes in pieces, of which the first is noted.
    std::vector<char> batch(kListBatchBytes + 1);
    bool atLineStart = true;
    for (;;) {
        size_t got = 0;
        if (getLines(batch.data(), kListBatchBytes, session.conn, &got, ".\r\n") == nullptr) {
            connectionLost(session);
            return Listing::Lost;
        }
        for (std::string_view rest(batch.data(), got); !rest.empty();) {
            const size_t lineFeed = rest.find('\n');
            const std::string_view piece =
                rest.substr(0, lineFeed == std::string_view::npos ? rest.size() : lineFeed + 1);
            rest.remove_prefix(piece.size());
            if (atLineStart && piece == ".\r\n")
                return Listing::Read;
            if (atLineStart)
                noteSize(piece, last, limit, listing);
            atLineStart = piece.back() == '\n';
        }
    }
}

// What a CAPA reply (RFC 2449) tells that this program uses.
struct Capabilities {
    bool pipelining = false;
    bool stls = false;             // RFC 2595
    std::vector<std::string> sasl; // the mechanisms AUTH takes (RFC 5034), in upper case
};

// The words of one capability line, in upper case: capability names and the SASL mechanism
// names are case-insensitive (RFC 2449, section 6; RFC 4422, section 3.1).
std::vector<std::string> capabilityWords(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
        const size_t end = std::min(line.find_first_of(" \t\r\n", at), line.size());
        std::string word(line.substr(at, end - at));
        for (char& c : word)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        words.push_back(std::move(word));
        at = end;
    }
    return words;
}

void noteCapability(std::string_view line, Capabilities& found) {
    const std::vector<std::string> words = capabilityWords(line);
    if (words.empty())
        return;
    if (words[0] == "PIPELINING")
        found.pipelining = true;
    else if (words[0] == "STLS")
        found.stls = true;
    else if (words[0] == "SASL")
        for (size_t i = 1; i < words.size() && found.sasl.size() < kMaxSaslNames; ++i)
            found.sasl.push_back(words[i]);
}

// Asks the server for its capabilities (CAPA, RFC 2449). A server without CAPA answers
// negatively: it offers nothing beyond RFC 1939. Nullopt when the connection is gone.
std::optional<Capabilities> readCapabilities(Session& session) {
    const char* status = sendCommand(session, "CAPA\r\n");
    if (status == nullptr)
        return std::nullopt;
    Capabilities found;
    if (!isPositive(status))
        return found;
    for (;;) {
        const char* line = readReply(session); // a cut line's rest is dropped with it
        if (line == nullptr)
            return std::nullopt;
        if (std::strcmp(line, ".\r\n") == 0) {
            session.pipelines = found.pipelining;
            return found;
        }
        noteCapability(line, found);
    }
}

// Tells whether the server takes pipelined commands; nullopt when the connection is gone. A CAPA
// asked before the login (for AUTH) already told: a capability offered before the login is
// offered after it too (RFC 2449, section 5), so CAPA is asked once.
std::optional<bool> serverPipelines(Session& session) {
    if (session.pipelines)
        return session.pipelines;
    const auto found = readCapabilities(session);
    if (!found)
        return std::nullopt;
    return found->pipelining;
}

// Says that no usable connection came about, as when the server cannot be reached, and lets the
// connection go without another word to the server.
SessionOutcome noConnection(Session& session) {
    closeSocket(session.conn);
    std::fprintf(session.errStream, "Unable to open connection to %.*s\n",
                 static_cast<int>(session.server.size()), session.server.data());
    return SessionOutcome::NoConnection;
}

// STLS (RFC 2595, section 4) right after the greeting: only when the server lists it, and only
// a handshake that verifies lets the login go out. What the server said before TLS could have
// been changed by anyone on the path, so its capabilities are forgotten (asked again when needed).
SessionOutcome startTlsSession(Session& session) {
    const auto capabilities = readCapabilities(session);
    if (!capabilities)
        return SessionOutcome::ConnectionLost;
    const int length = static_cast<int>(session.server.size());
    if (!capabilities->stls) {
        std::fprintf(session.errStream,
                     "%.*s does not offer STLS: nothing of the login was sent without TLS\n",
                     length, session.server.data());
        return noConnection(session);
    }
    const char* reply = sendCommand(session, "STLS\r\n");
    if (reply == nullptr)
        return SessionOutcome::ConnectionLost;
    if (!isPositive(reply)) {
        std::fprintf(session.errStream, "%.*s refused STLS: %s", length, session.server.data(),
                     shownText(session.errStream, reply).c_str());
        return noConnection(session);
    }
    session.pipelines.reset();
    if (!upgradeToTls(session.conn, session.host, session.errStream))
        return noConnection(session);
    return SessionOutcome::Completed;
}

// Prints the line of a refused login: the server's reply, and the status its error challenge
// gave, if any.
void reportRefusedAuth(const char* reply, const std::optional<std::string>& status) {
    if (!status) {
        std::printf("login failed: %s", shownText(stdout, reply).c_str());
        return;
    }
    const std::string_view text(reply);
    const std::string line = shownText(stdout, text.substr(0, text.find_first_of("\r\n")));
    std::printf("login failed: %s (status %s)\n", line.c_str(), shownText(stdout, *status).c_str());
}

// The status of a bearer-token server's error challenge ("+ <base64 JSON>"), if it has one.
std::optional<std::string> statusOfChallenge(std::string_view reply) {
    std::string_view data = reply.substr(std::min<size_t>(1, reply.size()));
    data = data.substr(std::min(data.find_first_not_of(' '), data.size()));
    data = data.substr(0, data.find_first_of("\r\n"));
    const auto json = decodeBase64(data);
    return json ? challengeStatus(*json) : std::nullopt;
}

// Sends one client response line (RFC 5034), showing `shown` in its place at -vv.
const char* sendResponse(Session& session, Secret& line, std::string_view shown) {
    if (session.verbose > 1)
        std::printf("Sent command: %.*s\r\n", static_cast<int>(shown.size()), shown.data());
    const char* reply = sendCommand(session, line.view());
    line.clear();
    return reply;
}

// AUTH with the initial response in the command (RFC 5034), or after the server's empty
// challenge when the command would pass 255 octets. Returns the server's reply to the
// credentials; nullptr when the connection is gone.
const char* sendCredentials(Session& session, SaslMechanism mechanism, const Secret& response) {
    const std::string name = saslMechanismName(mechanism);
    Secret command("AUTH " + name + " ");
    if (command.size() + response.size() + 2 <= kMaxAuthCommand) {
        command.append(response.view());
        command.append("\r\n");
        return sendResponse(session, command, "AUTH " + name + " <hidden>");
    }
    command.assign("AUTH " + name + "\r\n");
    const char* ready = sendResponse(session, command, "AUTH " + name);
    if (ready == nullptr || !isChallenge(ready))
        return ready; // a refusal, or an "+OK" that no credential earned: judged by the caller
    Secret line;
    line.reserve(response.size() + 2);
    line.append(response.view());
    line.append("\r\n");
    return sendResponse(session, line, "<hidden>");
}

// Logs in with a SASL mechanism. The server must list it in CAPA's SASL line: otherwise nothing
// of the login is sent, and the user learns what the server does take.
SessionOutcome authenticate(Session& session, SaslMechanism mechanism,
                            std::optional<std::string_view> user,
                            std::optional<std::string_view> password) {
    if (!loginValuesUsable(session, user, password))
        return SessionOutcome::LoginRefused;
    if (password->size() > kMaxSaslCredential) {
        std::fprintf(session.errStream,
                     "The password is longer than %zu bytes; it was not sent to the server\n",
                     kMaxSaslCredential);
        return SessionOutcome::LoginRefused;
    }
    const auto capabilities = readCapabilities(session);
    if (!capabilities)
        return SessionOutcome::ConnectionLost;
    const std::string name = saslMechanismName(mechanism);
    const std::vector<std::string>& offered = capabilities->sasl;
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
        std::string list;
        for (const std::string& other : offered)
            list += (list.empty() ? "" : " ") + other;
        std::fprintf(session.errStream,
                     "The server does not offer AUTH %s (%s%s); nothing of the login was sent\n",
                     name.c_str(), list.empty() ? "it lists no SASL mechanism" : "it offers ",
                     list.c_str());
        return SessionOutcome::LoginRefused;
    }

    Secret response(saslInitialResponse(mechanism, *user, *password));
    const char* reply = sendCredentials(session, mechanism, response);
    response.clear();
    if (reply == nullptr)
        return SessionOutcome::ConnectionLost;
    std::optional<std::string> status;
    if (isChallenge(reply)) {
        // An error challenge (RFC 7628, section 3.2.2): the mechanism's answer lets the server
        // finish with its refusal. Any challenge after that is cancelled.
        status = statusOfChallenge(reply);
        for (const std::string_view answer : {saslErrorAnswer(mechanism), std::string_view("*")}) {
            Secret line(std::string(answer) + "\r\n");
            reply = sendResponse(session, line, answer);
            if (reply == nullptr)
                return SessionOutcome::ConnectionLost;
            if (!isChallenge(reply))
                break;
        }
    }
    if (std::strncmp(reply, "+OK", 3) != 0) {
        reportRefusedAuth(reply, status);
        hintAtTls(session, reply);
        return SessionOutcome::LoginRefused;
    }
    return SessionOutcome::Completed;
}

// What a walk reads off the job.
struct WalkOptions {
    const HeadRules* headRules = nullptr;
    std::optional<long> largerThan;
    std::string rulesText;
    bool quiet = false;
    bool pipelining = true;
    bool progress = false;
    int jobs = 1;
};

// Walks messages 1 to count: deletes them all, or lets the filter command, the header rules or the
// size limit choose. Pipelines the commands when the walk is long and the server allows it, and
// runs several filters at once when asked.
SessionOutcome walkMailbox(Session& session, long count, bool deleteMessages,
                           std::optional<std::string_view> filterCmd, int bodyLines,
                           const WalkOptions& options) {
    const std::string command(filterCmd.value_or(""));
    Selection selection;
    selection.command = filterCmd ? &command : nullptr;
    selection.rules = options.headRules;
    if (!options.quiet) {
        if (selection.filtered() || options.largerThan)
            std::printf("Filtering %ld messages in mailbox: %s\n", count,
                        filterCmd ? command.c_str() : options.rulesText.c_str());
        else
            std::printf("Deleting %ld messages in mailbox\n", count);
    }
    const int last = lastMessageNumber(count);
    if (last < 1)
        return SessionOutcome::Completed;

    // Every message, unless the sizes alone decide: then only those the LIST named, so that a
    // count the listing does not back up costs no step.
    MessageRuns toWalk;
    SizeListing listing;
    if (options.largerThan) {
        switch (listSizes(session, last, *options.largerThan, listing)) {
        case Listing::Read:
            selection.large = &listing.large;
            break;
        case Listing::Refused:
            return SessionOutcome::ListRefused;
        case Listing::Lost:
            return SessionOutcome::ConnectionLost;
        }
        if (listing.full)
            std::fprintf(session.errStream,
                         "The LIST reply holds more stretches of sizes than the %zu kept; the "
                         "walk ends at msg #%d, and a later run can take the rest\n",
                         kMaxListedRuns, listing.lastListed);
    }
    if (options.largerThan && !filterCmd && options.headRules == nullptr)
        toWalk = std::move(listing.named);
    else
        toWalk = MessageRuns::upTo(listing.full ? listing.lastListed : last);

    bool pipelined = false;
    if (options.pipelining && count > kPipelineThreshold) {
        const auto pipelines = serverPipelines(session);
        if (!pipelines)
            return SessionOutcome::ConnectionLost;
        pipelined = *pipelines;
    }

    WalkEnd end;
    ProgressLine progress(session.errStream, last, options.progress && session.verbose == 0);
    session.progress = &progress;
    if (!pipelined && options.jobs <= 1) {
        end = selection.filtered()
                  ? filterAll(session, toWalk, deleteMessages, selection, bodyLines)
                  : deleteAll(session, toWalk);
    } else {
        const WalkPlan plan{&toWalk,         deleteMessages, selection,    bodyLines,
                            session.verbose, pipelined,      options.jobs, &progress};
        end = runWalk(session.conn, plan, session.errStream);
    }
    progress.erase();
    session.progress = nullptr;
    switch (end) {
    case WalkEnd::Finished:
        return SessionOutcome::Completed;
    case WalkEnd::FilterNotRun:
        return SessionOutcome::FilterNotRun;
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

// Sends QUIT, the commit of every deletion (RFC 1939, section 6), and reads its answer. Once QUIT
// is out, a missing answer cannot be taken for "nothing was deleted": the server may have carried
// the deletions out before the connection went.
SessionOutcome quit(Session& session) {
    if (!putLine("QUIT\r\n", session.conn)) {
        connectionLost(session);
        return SessionOutcome::ConnectionLost;
    }
    if (getReply(session.reply, session.conn) == nullptr) {
        std::fflush(stdout);
        std::fprintf(session.errStream,
                     "No answer to QUIT from %.*s: the deletions may or may not have been made\n",
                     static_cast<int>(session.server.size()), session.server.data());
        closeSocket(session.conn);
        return SessionOutcome::QuitUnanswered;
    }
    closeSocket(session.conn);
    if (!isPositive(session.reply.data())) {
        std::printf("QUIT failed: %s", shownText(stdout, session.reply.data()).c_str());
        return SessionOutcome::QuitRefused;
    }
    return SessionOutcome::Completed;
}

bool explains(int verbose, const SessionOptions& options) {
    return verbose > 0 && options.explainFailures;
}

// Names pop3s:// as the way out when a plain connection met what looks like a TLS port: the same
// host and port, since pop3s:// alone would mean port 995.
void hintAtPop3s(FILE* errStream, const char* why, const ServerAddress& address) {
    const bool literal6 = address.host.find(':') != std::string::npos;
    const std::string port =
        address.port == kPop3sPort ? std::string() : ":" + std::to_string(address.port);
    std::fprintf(errStream,
                 "Hint: %s; if the server speaks TLS from the start, use pop3s://%s%s%s%s\n", why,
                 literal6 ? "[" : "", address.host.c_str(), literal6 ? "]" : "", port.c_str());
}

// How long the greeting is awaited: a POP3 server greets at once (RFC 1939, section 4), while a
// TLS port reached in the clear waits in silence for a handshake until it gives up (Dovecot after
// three minutes). Half a minute leaves a slow server plenty; a shorter --timeout still rules.
constexpr int kGreetingSeconds = 30;

int greetingSeconds(int replySeconds) {
    return replySeconds > 0 && replySeconds < kGreetingSeconds ? replySeconds : kGreetingSeconds;
}

} // namespace

long parseStatCount(std::string_view reply) {
    constexpr std::string_view kPositive = "+OK";
    if (reply.substr(0, kPositive.size()) != kPositive)
        return -1;
    return parseLeadingLong(reply.substr(kPositive.size())).value_or(-1);
}

SessionOutcome pop3session(const MailboxJob& job, std::optional<std::string_view> password,
                           const HeadRules* rules, FILE* errStream) {
    if (!job.server) {
        std::fprintf(errStream, "No server given; no connection was tried\n");
        return SessionOutcome::NoConnection;
    }
    const SessionOptions& options = job.options;
    const int verbose = job.verbose;
    TimeLimits limits;
    limits.replySeconds = options.timeoutSeconds;
    limits.runSeconds = options.maxTimeSeconds;
    limits.runEnds = Deadline::after(options.maxTimeSeconds);
    const std::optional<ServerAddress>& address = job.address;
    Connection conn;
    std::string whyNot;
    if (address)
        conn = getSocket(address->host, address->port, verbose, errStream, address->tls, limits,
                         &whyNot);
    if (!conn.isOpen()) {
        if (explains(verbose, options) && !whyNot.empty())
            std::fprintf(errStream, "%s\n", whyNot.c_str());
        if (explains(verbose, options) && address && !address->tls && address->port == kPop3sPort)
            hintAtPop3s(errStream, "port 995 is POP3 over TLS", *address);
        std::fprintf(errStream, "Unable to open connection to %.*s\n",
                     static_cast<int>(job.server->size()), job.server->data());
        return SessionOutcome::NoConnection;
    }
    return pop3conversation(std::move(conn), job, password, rules, errStream);
}

SessionOutcome pop3conversation(Connection conn, const MailboxJob& job,
                                std::optional<std::string_view> password, const HeadRules* rules,
                                FILE* errStream) {
    const SessionOptions& options = job.options;
    const int verbose = job.verbose;
    const std::optional<std::string_view> user = job.user;
    const std::optional<ServerAddress>& address = job.address;
    Session session;
    session.server = job.server ? std::string_view(*job.server) : std::string_view();
    session.verbose = verbose;
    session.errStream = errStream;
    session.conn = std::move(conn);
    if (address)
        session.host = address->host;

    const bool plain = session.conn.ssl == nullptr;
    const int replySeconds = session.conn.limits.replySeconds;
    session.conn.limits.replySeconds = greetingSeconds(replySeconds);
    const char* banner = readReply(session);
    session.conn.limits.replySeconds = replySeconds;
    if (banner == nullptr) {
        // A plain connection to a port that speaks TLS first waits for a handshake that never
        // comes, and the greeting with it.
        if (explains(verbose, options) && plain && address)
            hintAtPop3s(errStream,
                        address->port == kPop3sPort ? "port 995 is POP3 over TLS"
                                                    : "no greeting came",
                        *address);
        return SessionOutcome::ConnectionLost;
    }
    if (verbose)
        std::printf("Banner: %s", shownText(stdout, banner).c_str());

    if (options.starttls)
        if (const auto tls = startTlsSession(session); tls != SessionOutcome::Completed)
            return tls;
    const SessionOutcome login = options.auth == SaslMechanism::User
                                     ? logIn(session, user, password)
                                     : authenticate(session, options.auth, user, password);
    if (login != SessionOutcome::Completed)
        return login;

    const char* stat = sendCommand(session, "STAT\r\n");
    if (stat == nullptr)
        return SessionOutcome::ConnectionLost;
    if (verbose)
        std::printf("Status: %s", shownText(stdout, stat).c_str());
    SessionOutcome outcome = SessionOutcome::Completed;
    if (!isPositive(stat)) {
        // A locked or broken mailbox: nothing can be counted or deleted, and a script must hear
        // of it. The verbose "Status:" line above already shows the refusal.
        if (!verbose)
            std::printf("STAT failed: %s", shownText(stdout, stat).c_str());
        outcome = SessionOutcome::StatRefused;
    } else if (job.walks()) {
        WalkOptions walk;
        walk.headRules = rules;
        walk.largerThan = job.largerThan;
        walk.rulesText = job.rulesText();
        walk.quiet = options.quiet;
        walk.pipelining = options.pipelining;
        walk.progress = options.progress;
        walk.jobs = options.jobs;
        outcome = walkMailbox(session, parseStatCount(stat), job.deletes(), job.filterCmd,
                              job.bodyLines, walk);
        // A filter that could not run and a refused LIST leave the session clean: QUIT follows.
        if (outcome != SessionOutcome::Completed && outcome != SessionOutcome::FilterNotRun &&
            outcome != SessionOutcome::ListRefused)
            return outcome;
    } else if (!options.quiet) {
        std::printf("Found %ld messages in mailbox\n", parseStatCount(stat));
    }

    const SessionOutcome quitOutcome = quit(session);
    return quitOutcome == SessionOutcome::Completed ? outcome : quitOutcome;
}
