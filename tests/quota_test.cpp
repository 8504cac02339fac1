// pickOldestUntilUnder: which messages the quota adds to a selection, and what it leaves.
#include "session/quota.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

MessageRuns runsOf(std::initializer_list<int> numbers) {
    MessageRuns runs;
    for (const int n : numbers)
        runs.add(n);
    return runs;
}

std::vector<int> numbersOf(const MessageRuns& runs) {
    std::vector<int> numbers;
    for (MessageRuns::Cursor cursor(runs); !cursor.atEnd();)
        numbers.push_back(cursor.next());
    return numbers;
}

} // namespace

TEST(Quota, PicksTheOldestNotSelectedUntilTheRestFits) {
    struct Case {
        const char* name;
        std::vector<long> sizes;
        MessageRuns selected;
        int lastPickable;
        int64_t limit;
        std::vector<int> picked;
        int64_t bytesLeft;
    };
    const Case cases[] = {
        // Already under the limit: nothing.
        {"fits", {10, 20, 30}, {}, 3, 60, {}, 60},
        // The oldest go first, and no more than needed.
        {"oldest first", {10, 20, 30}, {}, 3, 35, {1, 2}, 30},
        // What the rules selected counts as gone and is not picked again.
        {"after the rules", {10, 20, 30}, runsOf({3}), 3, 20, {1}, 20},
        // The guard: nothing above lastPickable, however far over the limit.
        {"guarded", {10, 20, 30}, {}, 1, 0, {1}, 50},
        // A size the listing did not state counts as nothing and is never picked.
        {"unstated", {-1, 20, 30}, {}, 3, 30, {2}, 30},
        // A hostile size counts as a terabyte at most: sums stay exact, no overflow.
        {"huge", {LONG_MAX, LONG_MAX, 5}, {}, 3, 5, {1, 2}, 5},
        // A limit of 0 takes every message it may.
        {"zero", {1, 1, 1}, {}, 3, 0, {1, 2, 3}, 0},
        // lastPickable beyond the sizes known: only those listed.
        {"short listing", {7}, {}, 5, 0, {1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QuotaPick pick = pickOldestUntilUnder(c.sizes, c.selected, c.lastPickable, c.limit);
        EXPECT_EQ(numbersOf(pick.picked), c.picked);
        EXPECT_EQ(pick.bytesLeft, c.bytesLeft);
    }
}
