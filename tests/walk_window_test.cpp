// The window of a walk: what the replies in flight are reckoned at, and whether there is room for
// more commands, without a socket. A wrong sum here sends a server more than its buffers hold,
// or pipelines to a server that takes one command at a time.
#include "session/walk_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t kMiB = 1024 * 1024;

// A window holding `count` TOPs, each reckoned at `reckoned` bytes.
WalkWindow windowWith(bool pipelined, size_t count, size_t reckoned) {
    WalkWindow window(pipelined);
    for (size_t i = 0; i < count; ++i)
        window.push(Kind::Top, static_cast<int>(i) + 1, reckoned);
    return window;
}

} // namespace

TEST(WalkWindow, ReckonsTopRepliesAtTheMeanOfThoseRead) {
    struct Case {
        const char* name;
        std::vector<uint64_t> read; // the sizes of the TOP replies read so far
        size_t reckoned;
    };
    const Case cases[] = {
        {"before any reply, the first guess", {}, kTopReplyFirstGuess},
        {"one reply", {700}, 700},
        {"the mean of those read", {700, 900}, 800},
        {"the mean rounds down", {700, 701}, 700},
        {"tiny replies are reckoned at the least", {10, 20}, kTopReplyLeast},
        {"the least itself", {kTopReplyLeast}, kTopReplyLeast},
        {"a huge reply at the whole byte bound", {64 * kMiB}, kRepliesInFlightBytes},
        {"a mean above the byte bound is clamped", {3 * kMiB, 1 * kMiB}, kRepliesInFlightBytes},
        {"a mean of many", {1000, 1000, 1000, 1000, 3000}, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalkWindow window(true);
        for (const uint64_t bytes : c.read)
            window.countTopReply(bytes);
        EXPECT_EQ(window.topReckoned(), c.reckoned);
    }
}

TEST(WalkWindow, HasRoomWithinTheByteAndCommandBounds) {
    struct Case {
        const char* name;
        bool pipelined;
        size_t inFlight;     // commands already in flight...
        size_t eachReckoned; // ... each reckoned at this many bytes
        size_t reckoned;     // the commands asked about: each reckoned at this ...
        size_t commands;     // ... and how many of them
        bool room;
    };
    const Case cases[] = {
        // An empty window takes any command, pipelined or not: a reply larger than the bound
        // must still be asked for.
        {"empty, one at a time", false, 0, 0, kDeleReplyReckoned, 1, true},
        {"empty, a reply above the byte bound", true, 0, 0, 2 * kRepliesInFlightBytes, 1, true},
        {"empty, a batch above the byte bound", false, 0, 0, kRepliesInFlightBytes, 16, true},
        // Without pipelining nothing rides behind a command, however small the replies.
        {"one at a time, one in flight", false, 1, kDeleReplyReckoned, kDeleReplyReckoned, 1,
         false},
        {"one at a time, a Known in line", false, 1, 0, 0, 1, false},
        // The bytes of the replies expected, up to the bound and no further.
        {"bytes up to the bound", true, 1, kRepliesInFlightBytes - 2048, 2048, 1, true},
        {"bytes one over the bound", true, 1, kRepliesInFlightBytes - 2048, 2049, 1, false},
        {"a batch counts every reply", true, 1, kRepliesInFlightBytes / 2,
         kRepliesInFlightBytes / 32, 16, true},
        {"a batch one reply too many", true, 1, kRepliesInFlightBytes / 2,
         kRepliesInFlightBytes / 32, 17, false},
        {"a full window of bytes", true, 1, kRepliesInFlightBytes, 1, 1, false},
        // The commands in flight, up to the bound and no further, however small the replies.
        {"commands up to the bound", true, kMaxCommandsInFlight - 1, 1, 1, 1, true},
        {"commands at the bound", true, kMaxCommandsInFlight, 1, 1, 1, false},
        {"a batch up to the command bound", true, kMaxCommandsInFlight - 16, 1, 1, 16, true},
        {"a batch past the command bound", true, kMaxCommandsInFlight - 15, 1, 1, 16, false},
        {"Known entries count as commands", true, kMaxCommandsInFlight, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WalkWindow window = windowWith(c.pipelined, c.inFlight, c.eachReckoned);
        EXPECT_EQ(window.roomFor(c.reckoned, c.commands), c.room);
    }
}

TEST(WalkWindow, GivesBackTheReckoningOfEachCommandDoneWith) {
    WalkWindow window = windowWith(true, 2, kRepliesInFlightBytes / 2);
    EXPECT_FALSE(window.roomFor(1));
    const Command oldest = window.takeOldest();
    EXPECT_EQ(oldest.number, 1); // replies come back in the order sent
    EXPECT_EQ(oldest.reckoned, kRepliesInFlightBytes / 2);
    EXPECT_TRUE(window.roomFor(kRepliesInFlightBytes / 2));
    EXPECT_FALSE(window.roomFor(kRepliesInFlightBytes / 2 + 1));
    window.clear();
    EXPECT_TRUE(window.empty());
    window.push(Kind::Dele, 3, kDeleReplyReckoned);
    EXPECT_TRUE(window.roomFor(kRepliesInFlightBytes - kDeleReplyReckoned));
    EXPECT_FALSE(window.roomFor(kRepliesInFlightBytes - kDeleReplyReckoned + 1));
}

TEST(WalkWindow, RefillsInSmallerBatchesForLargeReplies) {
    struct Case {
        bool pipelined;
        size_t reckoned;
        size_t batch;
    };
    const Case cases[] = {
        {true, kDeleReplyReckoned, kRefillBatch},
        {true, kTopReplyFirstGuess, kRefillBatch},
        {true, kRepliesInFlightBytes / 64, kRefillBatch}, // a quarter of the window: just 16
        {true, kRepliesInFlightBytes / 64 + 1, 15},
        {true, 64 * 1024, 4},
        {true, kRepliesInFlightBytes / 4, 1},
        {true, kRepliesInFlightBytes / 4 + 1, 1}, // never none
        {true, kRepliesInFlightBytes, 1},
        // Without pipelining, one command is all that ever goes out.
        {false, kDeleReplyReckoned, 1},
        {false, kTopReplyFirstGuess, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pipelined " << c.pipelined << ", " << c.reckoned);
        EXPECT_EQ(WalkWindow(c.pipelined).refillBatch(c.reckoned), c.batch);
    }
}

TEST(WalkWindow, CountsTheDelesInARowBeforeTheNextTop) {
    WalkWindow window(true);
    const Kind kinds[] = {Kind::Dele, Kind::Known, Kind::Dele, Kind::Top, Kind::Dele, Kind::Dele};
    int number = 0;
    for (const Kind kind : kinds)
        window.push(kind, ++number, kind == Kind::Top ? kTopReplyFirstGuess : kDeleReplyReckoned);
    struct Case {
        size_t from;
        size_t deles;
    };
    const Case cases[] = {
        {0, 2}, // a Known entry asks nothing, and the TOP's reply ends the row
        {1, 1}, {2, 1}, {3, 0}, {4, 2}, {5, 1}, {6, 0}, // past the end: none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from);
        EXPECT_EQ(window.delesAhead(c.from), c.deles);
    }
}
