// The multi-line listings a session reads (RFC 1939, section 3): the server's capabilities (CAPA,
// RFC 2449), the sizes of its messages (LIST) and their unique ids (UIDL). Each is read to its
// terminating line, whatever the server sends, and kept within bounds of its own.
#pragma once

#include "base/message_runs.h"
#include "state/uidl_listing.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct Session;

// The most SASL mechanism names kept from a CAPA reply: servers list a handful, and a hostile one
// must not make the list grow without end.
constexpr size_t kMaxSaslNames = 32;

// The largest LOGIN-DELAY and EXPIRE values read from a CAPA reply: a day in seconds is 86,400
// and a retention period of days rarely passes a few years, so nine digits hold every value a
// server means while a longer run of digits is no value at all.
constexpr long kMaxCapabilityValue = 999'999'999;

// What a CAPA reply (RFC 2449) tells that this program uses.
struct Capabilities {
    bool pipelining = false;
    bool stls = false;             // RFC 2595
    std::vector<std::string> sasl; // the mechanisms AUTH takes (RFC 5034), in upper case
    // LOGIN-DELAY (RFC 2449, section 6.5): the fewest seconds between two logins; with
    // loginDelayPerUser, the value may differ per user (and is told after the login).
    std::optional<long> loginDelaySeconds;
    bool loginDelayPerUser = false;
    // EXPIRE (RFC 2449, section 6.7): the fewest days the server keeps a message, NEVER
    // (expireNever) for a server that removes none by itself; 0 for one that removes a message once
    // a client has retrieved it. With expirePerUser, the value may differ per user.
    std::optional<long> expireDays;
    bool expireNever = false;
    bool expirePerUser = false;
};

// Asks the server for its capabilities (CAPA, RFC 2449). A server without CAPA answers
// negatively: it offers nothing beyond RFC 1939. Nullopt when the connection is gone. The reply is
// untrusted.
std::optional<Capabilities> readCapabilities(Session& session);

// The most lines of a CAPA reply --server-info shows: servers list a dozen or two, and a hostile
// one must not fill the user's screen for as long as the time limits let it send.
constexpr size_t kMaxShownCapabilities = 100;

// Asks for CAPA as readCapabilities does and writes every line of the reply on standard output,
// whatever it holds: "Capability: LINE", shown as server text is, without its line end; up to
// kMaxShownCapabilities of them, then a count of those left out. A refused CAPA is said as
// "Capabilities: none listed (CAPA refused: REPLY)". The reply is untrusted.
std::optional<Capabilities> showAllCapabilities(Session& session);

// At -v, shows the LOGIN-DELAY and EXPIRE that `found` holds on standard output, one line each
// ("Server: LOGIN-DELAY 900", "Server: EXPIRE 0 (...)"), the latter naming a server that removes
// what a client has retrieved. Not for the CAPA asked before STLS, which anyone on the path could
// have written.
void showCapabilities(const Session& session, const Capabilities& found);

// Tells whether the server takes pipelined commands; nullopt when the connection is gone. A CAPA
// asked before the login (for AUTH) already told: a capability offered before the login is
// offered after it too (RFC 2449, section 5), so CAPA is asked once. A CAPA asked here is shown as
// showCapabilities shows it.
std::optional<bool> serverPipelines(Session& session);

// The most runs a LIST scan listing is kept in (the messages named and those above the size limit,
// 8 bytes a run). A listing whose sizes keep crossing the limit, or whose numbers keep skipping,
// makes a run of nearly every line, and a hostile server can send billions of lines. Two
// mebibytes hold a quarter of a million stretches, more than any mailbox a person keeps shows; a
// listing with more is walked up to the last message kept, and a later run takes the rest.
constexpr size_t kMaxListedRuns = size_t{1} << 18;

// The most sizes a LIST scan listing keeps one by one, for --keep-under, which must add up what
// stays: 8 bytes each, 32 MiB for four million messages, which no mailbox a person keeps holds. A
// longer listing is walked up to the last message kept, as when its runs fill up.
constexpr size_t kMaxListedSizes = size_t{1} << 22;

// What a LIST scan listing said, as runs, in ascending message order: its memory grows with the
// stretches of sizes, not with the messages; and, when asked for, each message's size.
struct SizeListing {
    bool keepSizes = false; // asked for: fill `sizes`
    MessageRuns named;      // the messages it plainly gave a size for
    MessageRuns large;      // those of them larger than the limit
    // With keepSizes: message n's size at [n - 1], up to lastListed; -1 for a message the listing
    // gave no size for.
    std::vector<long> sizes;
    int lastListed = 0; // the highest message named so far: a line must name one above it
    bool full = false;  // kMaxListedRuns or kMaxListedSizes were reached: the lines after that
                        // were passed over
};

enum class Listing {
    Read,    // the listing was read to its end
    Refused, // the server refused LIST (said on standard output); the session can go on to QUIT
    Lost,    // the connection is gone (said on the error stream)
};

// Asks for every message's size with one LIST and notes, in ascending order, the messages it
// names up to `last` and those of them larger than `limit` (and each size, with keepSizes),
// whatever the server sends. The
// listing is untrusted: a message is only noted for a size it plainly states.
// When LIST already went out with STAT (session.listPending), only its reply is read.
Listing listSizes(Session& session, int last, long limit, SizeListing& listing);

// Reads and drops the reply of a LIST that went out with STAT and that no walk read (a refused
// STAT, an empty mailbox), so that the next reply read is the next command's. Nothing is read when
// none is pending.
Listing dropPendingList(Session& session);

// Asks for every message's unique id with one UIDL (RFC 1939, section 7) and gives each message
// of 1..`last` the uid a line plainly names it with, whatever the server sends (see UidlListing
// for what a message without one means). The reply is read to its terminating line; the listing
// keeps one span per message up to the highest named and the uids' text, never more than
// kMaxUidlMessages messages (listing.full tells that a line named one above). Once the reply is
// read, listing.duplicate names two messages that share a uid, if any. A negative reply (a server
// without UIDL) is Refused, said on standard output. The listing is untrusted.
Listing listUidls(Session& session, int last, UidlListing& listing);
