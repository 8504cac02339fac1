// The UIDL listing (RFC 1939, section 7), read in this process from the scripted server over a
// loopback connection: a message gets a uid only when a line plainly names it with one, a reply
// of any length is read to its end within bounds, two messages sharing a uid are found, and a
// server without UIDL is said to be one.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "session/exchange.h"
#include "session/listings.h"
#include "state/uidl_listing.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct Listed {
    Listing result = Listing::Lost;
    UidlListing listing;
    std::string output; // standard output
};

// Asks the scripted server, which answers UIDL with `reply` (status line and all), for the uids
// of messages 1..`last`. With `hangUp` the server hangs up as soon as the reply is out.
Listed listFrom(const std::string& reply, int last, bool hangUp = false) {
    FakePop3Server server(
        "",
        [reply](const std::string& line) -> std::optional<std::string> {
            if (line == "UIDL")
                return reply;
            return std::nullopt;
        },
        0, hangUp ? NetworkFault{reply.size(), false} : NetworkFault{});
    Session session;
    session.server = "fake";
    session.errStream = stderr;
    session.conn = Connection(connectLoopback(server.port()));
    session.conn.limits.replySeconds = 120; // a hang guard, not a measure
    Listed listed;
    testing::internal::CaptureStdout();
    listed.result = listUidls(session, last, listed.listing);
    listed.output = testing::internal::GetCapturedStdout();
    return listed;
}

// Every message's uid, 1..`last` ("" for none).
std::vector<std::string> uidsOf(const UidlListing& listing, int last) {
    std::vector<std::string> uids;
    for (int n = 1; n <= last; ++n)
        uids.emplace_back(listing.uid(n));
    return uids;
}

const std::string kOk = "+OK unique-id listing follows\r\n";
const std::string kEnd = ".\r\n";

} // namespace

TEST(UidlListing, GivesAUidOnlyWhereALinePlainlyNamesOne) {
    const std::string uid70(kMaxUidBytes, '~');
    struct Case {
        const char* name;
        std::string lines;             // between the status line and the terminating line
        std::vector<std::string> uids; // of messages 1..5
    };
    const Case cases[] = {
        // The plain case, with the whole range of characters a uid may hold.
        {"plain",
         "1 a\r\n2 !~\r\n3 whqtswO00WBw418f9t5JxYwZ\r\n",
         {"a", "!~", "whqtswO00WBw418f9t5JxYwZ", "", ""}},
        // A lax server's bare line feeds.
        {"bare LF", "1 a\n2 b\n", {"a", "b", "", "", ""}},
        // Messages the listing skips (deleted in another session) get none.
        {"gaps", "2 b\r\n5 e\r\n", {"", "b", "", "", "e"}},
        // A number below one named before: message 2 is not given "b" out of order.
        {"out of order", "1 a\r\n3 c\r\n2 b\r\n", {"a", "", "c", "", ""}},
        // Message 2 named twice: neither uid is plainly its own, so it has none; 3 still counts.
        {"named twice", "1 a\r\n2 b\r\n2 x\r\n3 c\r\n", {"a", "", "c", "", ""}},
        // Numbers outside 1..5 name no message and disturb nothing.
        {"out of range", "0 z\r\n1 a\r\n6 f\r\n99999999999999999999 g\r\n", {"a", "", "", "", ""}},
        // Numbers that are not plain digits.
        {"not digits", "+1 a\r\n 2 b\r\n3x c\r\n-4 d\r\n", {"", "", "", "", ""}},
        // The longest uid RFC 1939 allows, and one character more.
        {"70 and 71", "1 " + uid70 + "\r\n2 " + uid70 + "x\r\n", {uid70, "", "", "", ""}},
        // Uids of characters outside 0x21..0x7E: a blank inside, a blank after, two blanks
        // before, a tab, DEL, UTF-8.
        {"bad characters", "1 a b\r\n2 b \r\n3  c\r\n4 d\te\r\n5 \x7f\r\n", {"", "", "", "", ""}},
        {"8-bit", "1 caf\xc3\xa9\r\n2 ok\r\n", {"", "ok", "", "", ""}},
        // No uid at all, and no blank either.
        {"empty", "1 \r\n2\r\n3 c\r\n", {"", "", "c", "", ""}},
        // A NUL in the uid: the line ends there for a C string, and "a" is not what was sent.
        {"NUL", std::string("1 a\0b\r\n2 b\r\n", 12), {"", "b", "", "", ""}},
        // A line longer than a batch of the reader: its pieces give nothing, the next line counts.
        {"huge line", "1 " + std::string(200000, 'x') + "\r\n2 b\r\n", {"", "b", "", "", ""}},
        // A line that looks like the end but is not: the listing goes on after it.
        {"dot lines", "..\r\n. \r\n1 a\r\n", {"a", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed listed = listFrom(kOk + c.lines + kEnd + "+OK after\r\n", 5);
        ASSERT_EQ(listed.result, Listing::Read);
        EXPECT_EQ(uidsOf(listed.listing, 5), c.uids);
        EXPECT_LE(listed.listing.count(), 5);
        EXPECT_FALSE(listed.listing.duplicate);
        EXPECT_EQ(listed.output, "");
    }
}

TEST(UidlListing, FindsTwoMessagesSharingAUid) {
    struct Case {
        const char* name;
        std::string lines;
        std::optional<std::pair<int, int>> duplicate;
    };
    const Case cases[] = {
        // All different.
        {"none", "1 a\r\n2 b\r\n3 ab\r\n", std::nullopt},
        // Two pairs: the one whose first message comes first.
        {"two pairs", "1 a\r\n2 b\r\n3 b\r\n4 a\r\n", std::pair{1, 4}},
        // Three alike: the first two.
        {"three", "1 x\r\n2 a\r\n3 a\r\n4 a\r\n", std::pair{2, 3}},
        // A uid given twice to one message, which loses it, is no duplicate.
        {"one message", "1 a\r\n1 a\r\n2 b\r\n", std::nullopt},
        // Uids differ in case only: they differ (uids are compared byte for byte).
        {"case", "1 Ab\r\n2 aB\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed listed = listFrom(kOk + c.lines + kEnd, 5);
        ASSERT_EQ(listed.result, Listing::Read);
        ASSERT_EQ(listed.listing.duplicate.has_value(), c.duplicate.has_value());
        if (c.duplicate) {
            EXPECT_EQ(listed.listing.duplicate->first, c.duplicate->first);
            EXPECT_EQ(listed.listing.duplicate->second, c.duplicate->second);
        }
    }
}

TEST(UidlListing, SaysThatAServerWithoutUidlCannotDateBySightings) {
    const Listed listed = listFrom("-ERR unknown command\r\n", 5);
    EXPECT_EQ(listed.result, Listing::Refused);
    EXPECT_EQ(listed.output, "UIDL failed (the server gives no message ids, which "
                             "--age-from=first-seen needs): -ERR unknown command\r\n");
    EXPECT_EQ(listed.listing.count(), 0);
}

TEST(UidlListing, AListingCutOffIsALostConnection) {
    // The server hangs up before the terminating line: nothing of it may be taken as whole.
    const Listed listed = listFrom(kOk + "1 a\r\n2 b\r\n", 5, true);
    EXPECT_EQ(listed.result, Listing::Lost);
}

TEST(UidlListing, AnEndlessListingIsReadToItsEndWithinBounds) {
    // A million lines naming message 1 again: read to the end, message 1 loses its uid, the line
    // after them still counts, and nothing is kept per line.
    const Listed repeated = listFrom(
        kOk + "1 a\r\n" + FakePop3Server::repeated("1 a\r\n", 1'000'000) + "2 b\r\n" + kEnd,
        INT_MAX);
    ASSERT_EQ(repeated.result, Listing::Read);
    EXPECT_EQ(uidsOf(repeated.listing, 3), (std::vector<std::string>{"", "b", ""}));
    EXPECT_EQ(repeated.listing.count(), 2);

    // A mailbox numbered past the most messages kept: the messages above get no uid, and the
    // listing says it was cut.
    const std::string above = std::to_string(kMaxUidlMessages + 1);
    const Listed full = listFrom(kOk + "1 a\r\n" + above + " z\r\n" + kEnd, INT_MAX);
    ASSERT_EQ(full.result, Listing::Read);
    EXPECT_TRUE(full.listing.full);
    EXPECT_EQ(full.listing.count(), 1);
    EXPECT_EQ(full.listing.uid(kMaxUidlMessages + 1), "");
}

TEST(UidlListing, KeepsUidsOnlyAscendingValidAndUnderTheLimit) {
    UidlListing listing;
    EXPECT_TRUE(listing.add(2, "b"));
    EXPECT_FALSE(listing.add(2, "c"));                                // not above the last
    EXPECT_FALSE(listing.add(1, "a"));                                // below it
    EXPECT_FALSE(listing.add(3, ""));                                 // no uid
    EXPECT_FALSE(listing.add(4, std::string(kMaxUidBytes + 1, 'x'))); // too long
    EXPECT_FALSE(listing.add(kMaxUidlMessages + 1, "z"));             // past the limit
    EXPECT_TRUE(listing.add(kMaxUidlMessages, "last"));
    EXPECT_EQ(listing.uid(1), "");
    EXPECT_EQ(listing.uid(2), "b");
    EXPECT_EQ(listing.uid(kMaxUidlMessages), "last");
    EXPECT_EQ(listing.uid(0), "");
    EXPECT_EQ(listing.uid(-1), "");
    listing.clear(2);
    EXPECT_EQ(listing.uid(2), "");
}
