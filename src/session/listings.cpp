#include "session/listings.h"

#include "base/numbers.h"
#include "session/exchange.h"
#include "system/terminal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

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
    if (runs > kMaxListedRuns || (listing.keepSizes && static_cast<size_t>(n) > kMaxListedSizes)) {
        listing.full = true;
        return;
    }
    listing.lastListed = n;
    listing.named.add(n);
    if (large)
        listing.large.add(n);
    if (listing.keepSizes) {
        listing.sizes.resize(static_cast<size_t>(n), -1);
        listing.sizes.back() = *size;
    }
}

// The most bytes of a LIST reply taken at once: a batch of some 5,000 lines of "msg size". It is
// allocated once for the listing.
constexpr int kListBatchBytes = 64 * 1024;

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

// Reads the value of LOGIN-DELAY or EXPIRE ("900", or "NEVER" where `never` may be set) and the
// optional "USER" after it; a malformed value leaves the capability unknown, as if not listed.
void noteTimedCapability(const std::vector<std::string>& words, std::optional<long>& value,
                         bool* never, bool& perUser) {
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "USER"))
        return;
    if (never != nullptr && words[1] == "NEVER") {
        *never = true;
    } else if (const auto number = parseStrictNumber(words[1], 0, kMaxCapabilityValue)) {
        value = *number;
    } else {
        return;
    }
    perUser = words.size() == 3;
}

void noteCapability(std::string_view line, Capabilities& found) {
    const std::vector<std::string> words = capabilityWords(line);
    if (words.empty())
        return;
    if (words[0] == "LOGIN-DELAY")
        noteTimedCapability(words, found.loginDelaySeconds, nullptr, found.loginDelayPerUser);
    else if (words[0] == "EXPIRE")
        noteTimedCapability(words, found.expireDays, &found.expireNever, found.expirePerUser);
    else if (words[0] == "PIPELINING")
        found.pipelining = true;
    else if (words[0] == "STLS")
        found.stls = true;
    else if (words[0] == "SASL")
        for (size_t i = 1; i < words.size() && found.sasl.size() < kMaxSaslNames; ++i)
            found.sasl.push_back(words[i]);
}

// Reads the multi-line reply to `command` (RFC 1939, section 3) to its terminating line and hands
// each line, with its line end, to `note`: only the first piece of a line longer than a batch,
// which then lacks its line end. Refused leaves the status line in the session's buffer. With
// `sent`, the command already went out and only its reply is read.
template <typename Note>
Listing readListing(Session& session, std::string_view command, Note note, bool sent = false) {
    const char* status = sent ? readReply(session) : sendCommand(session, command);
    if (status == nullptr)
        return Listing::Lost;
    if (!isPositive(status))
        return Listing::Refused;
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
                note(piece);
            atLineStart = piece.back() == '\n';
        }
    }
}

// Reads one line of a UIDL listing ("msg uid", RFC 1939, section 7) and gives the message its
// uid. A line naming no message of 1..`last` is passed over. A line naming a message at or below
// one named before takes that message's uid away: the server has not plainly said which it is.
// A message named with anything but one valid uid and the line end gets none. A message without
// a uid is never dated, so a doubtful line costs a deletion, never causes one. `line` is
// untrusted.
void noteUid(std::string_view line, int last, UidlListing& listing) {
    std::string_view text = line.substr(0, std::min(line.find('\0'), line.size()));
    const size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return;
    const auto number = parseStrictNumber(text.substr(0, space), 1, last);
    if (!number)
        return;
    const int n = static_cast<int>(*number);
    if (n <= listing.lastNamed) {
        listing.clear(n);
        return;
    }
    if (n > kMaxUidlMessages) {
        listing.full = true;
        return;
    }
    listing.lastNamed = n;
    // The uid runs to the line end: CRLF, or a bare LF from a lax server. A piece without one is
    // the start of a line too long for any uid.
    if (!text.ends_with('\n'))
        return;
    text.remove_suffix(1);
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    listing.add(n, text.substr(space + 1)); // refused unless it is one valid uid
}

} // namespace

Listing listSizes(Session& session, int last, long limit, SizeListing& listing) {
    const bool sent = std::exchange(session.listPending, false);
    const Listing read = readListing(
        session, "LIST\r\n", [&](std::string_view line) { noteSize(line, last, limit, listing); },
        sent);
    if (read == Listing::Refused)
        std::fprintf(session.out, "LIST failed: %s",
                     shownText(session.out, session.reply.data()).c_str());
    return read;
}

Listing dropPendingList(Session& session) {
    if (!std::exchange(session.listPending, false))
        return Listing::Read;
    return readListing(
        session, "LIST\r\n", [](std::string_view) {}, true);
}

Listing listUidls(Session& session, int last, UidlListing& listing) {
    const Listing read = readListing(session, "UIDL\r\n",
                                     [&](std::string_view line) { noteUid(line, last, listing); });
    if (read == Listing::Refused)
        std::fprintf(session.out,
                     "UIDL failed (the server gives no message ids, which --age-from=first-seen "
                     "needs): %s",
                     shownText(session.out, session.reply.data()).c_str());
    if (read == Listing::Read)
        listing.duplicate = listing.findDuplicate();
    return read;
}

namespace {

// A capability line without its line end, shown as server text is.
std::string shownCapability(FILE* out, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return shownText(out, line);
}

// Asks for CAPA and notes what the reply offers; with `show`, also writes each of its lines (up to
// kMaxShownCapabilities) on standard output, or that the server lists none.
std::optional<Capabilities> askCapabilities(Session& session, bool show) {
    const char* status = sendCommand(session, "CAPA\r\n");
    if (status == nullptr)
        return std::nullopt;
    Capabilities found;
    if (!isPositive(status)) {
        if (show)
            std::fprintf(session.out, "Capabilities: none listed (CAPA refused: %s)\n",
                         shownCapability(session.out, status).c_str());
        return found;
    }
    size_t lines = 0;
    for (;;) {
        const char* line = readReply(session); // a cut line's rest is dropped with it
        if (line == nullptr)
            return std::nullopt;
        if (std::strcmp(line, ".\r\n") == 0) {
            if (show && lines > kMaxShownCapabilities)
                std::fprintf(session.out, "Capabilities: %zu more lines not shown\n",
                             lines - kMaxShownCapabilities);
            session.pipelines = found.pipelining;
            return found;
        }
        if (show && ++lines <= kMaxShownCapabilities)
            std::fprintf(session.out, "Capability: %s\n",
                         shownCapability(session.out, line).c_str());
        noteCapability(line, found);
    }
}

} // namespace

std::optional<Capabilities> readCapabilities(Session& session) {
    return askCapabilities(session, false);
}

std::optional<Capabilities> showAllCapabilities(Session& session) {
    return askCapabilities(session, true);
}

void showCapabilities(const Session& session, const Capabilities& found) {
    if (session.verbose == 0)
        return;
    if (found.loginDelaySeconds)
        std::fprintf(session.out, "Server: LOGIN-DELAY %ld%s\n", *found.loginDelaySeconds,
                     found.loginDelayPerUser ? " USER" : "");
    const char* perUser = found.expirePerUser ? " USER" : "";
    if (found.expireNever)
        std::fprintf(session.out, "Server: EXPIRE NEVER%s\n", perUser);
    else if (found.expireDays && *found.expireDays != 0)
        std::fprintf(session.out, "Server: EXPIRE %ld%s\n", *found.expireDays, perUser);
    else if (found.expireDays)
        std::fprintf(session.out,
                     "Server: EXPIRE 0%s (%s removes a message once a client has retrieved it)\n",
                     perUser, shownText(session.out, session.server).c_str());
}

std::optional<bool> serverPipelines(Session& session) {
    if (session.pipelines)
        return session.pipelines;
    const auto found = readCapabilities(session);
    if (!found)
        return std::nullopt;
    showCapabilities(session, *found);
    return found->pipelining;
}
