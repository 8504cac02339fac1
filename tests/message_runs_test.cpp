#include "message_runs.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

std::vector<int> readBack(const MessageRuns& runs) {
    std::vector<int> numbers;
    for (MessageRuns::Cursor cursor(runs); !cursor.atEnd();)
        numbers.push_back(cursor.next());
    return numbers;
}

} // namespace

TEST(MessageRuns, KeepsConsecutiveNumbersAsOneRun) {
    struct Case {
        std::vector<int> added;
        size_t runs; // how many runs hold them
    };
    const Case cases[] = {
        {{}, 0},
        {{1}, 1},
        {{1, 2, 3, 4, 5}, 1},        // a plain delete: one run however long
        {{3, 6, 9}, 3},              // every third message selected
        {{1, 2, 4, 5, 7}, 3},        // stretches of selected messages
        {{5, 4}, 2},                 // out of order: kept, in the order added
        {{2, 2}, 2},                 // a repeat is kept too
        {{INT_MAX - 1, INT_MAX}, 1}, // the last message number a count can give
        {{INT_MAX, INT_MIN}, 2},     // no overflow past it into a run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.added));
        MessageRuns runs;
        for (const int n : c.added)
            runs.add(n);
        EXPECT_EQ(runs.runs().size(), c.runs);
        EXPECT_EQ(runs.count(), c.added.size());
        EXPECT_EQ(runs.empty(), c.added.empty());
        EXPECT_EQ(readBack(runs), c.added);
    }
}

TEST(MessageRuns, AMillionDeletionsTakeOneRun) {
    MessageRuns runs;
    for (int n = 1; n <= 1000000; ++n)
        runs.add(n);
    ASSERT_EQ(runs.runs().size(), 1u);
    EXPECT_EQ(runs.runs().front().first, 1);
    EXPECT_EQ(runs.runs().front().last, 1000000);
    EXPECT_EQ(runs.count(), 1000000u);
}
