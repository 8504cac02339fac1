// The quota a mailbox is kept under (--keep-under): after the other rules have chosen, the oldest
// messages left (the lowest-numbered: POP3 lists a maildrop in the order mail arrived) are chosen
// too, one at a time, until what stays adds up to no more than the quota.
#pragma once

#include "base/message_runs.h"

#include <cstdint>
#include <span>

// The most one message's size counts for: a terabyte. No mailbox holds a larger message, and the
// bound keeps the sum of millions of sizes a hostile server states far inside 64 bits.
constexpr int64_t kMaxCountedSize = int64_t{1} << 40;

struct QuotaPick {
    MessageRuns picked;    // the messages chosen, ascending
    int64_t bytesLeft = 0; // what stays once the selected and the picked are gone
};

// Chooses, from message 1 up to `lastPickable` (the guard of --keep-newest keeps those above), the
// messages not in `selected` (ascending) until the sizes left total at most `limit` bytes.
// `sizes[n - 1]` is message n's size as LIST stated it; a size below 0 is one the listing did not
// state, which counts as nothing, and a message without one is never chosen: freeing it is not
// known to help. The sizes are untrusted.
QuotaPick pickOldestUntilUnder(std::span<const long> sizes, const MessageRuns& selected,
                               int lastPickable, int64_t limit);
