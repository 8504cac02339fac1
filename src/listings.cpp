#include "listings.h"

#include "exchange.h"
#include "numbers.h"
#include "terminal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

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

} // namespace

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

std::optional<bool> serverPipelines(Session& session) {
    if (session.pipelines)
        return session.pipelines;
    const auto found = readCapabilities(session);
    if (!found)
        return std::nullopt;
    return found->pipelining;
}
