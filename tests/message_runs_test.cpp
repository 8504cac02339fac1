#include "base/message_runs.h"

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

TEST(MessageRuns, UpToHoldsEveryNumberFromOneInOneRun) {
    struct Case {
        int last;
        std::vector<MessageRuns::Run> runs;
        size_t count;
    };
    const Case cases[] = {
        {0, {}, 0},                         // an empty mailbox: nothing to walk
        {-4, {}, 0},                        // a negative count: nothing either
        {3, {{1, 3}}, 3},                   // a small mailbox
        {INT_MAX, {{1, INT_MAX}}, INT_MAX}, // the largest count: no number past INT_MAX
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        const MessageRuns runs = MessageRuns::upTo(c.last);
        ASSERT_EQ(runs.runs().size(), c.runs.size());
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(runs.runs()[i].first, c.runs[i].first);
            EXPECT_EQ(runs.runs()[i].last, c.runs[i].last);
        }
        EXPECT_EQ(runs.count(), c.count);
    }
}

TEST(MessageRuns, ReadingARunThatEndsAtTheLastMessageNumberEndsThere) {
    // A walk reads its numbers back: at INT_MAX it must end, not wrap around to INT_MIN.
    MessageRuns tail;
    for (const int n : {INT_MAX - 2, INT_MAX - 1, INT_MAX})
        tail.add(n);
    EXPECT_EQ(readBack(tail), (std::vector<int>{INT_MAX - 2, INT_MAX - 1, INT_MAX}));
}

TEST(MessageRuns, ContainsFindsEveryNumberAddedAndNoOther) {
    MessageRuns runs;
    for (const int n : {2, 3, 4, 7, 9, 10, INT_MAX})
        runs.add(n);
    struct Case {
        int number;
        bool contained;
    };
    const Case cases[] = {
        {1, false},           // before the first run
        {2, true},            // a run's first number
        {3, true},            // inside a run
        {4, true},            // a run's last number
        {5, false},           // in a gap
        {7, true},            // a run of one
        {8, false},           // a gap of one
        {10, true},           // the end of a later run
        {11, false},          // after it
        {INT_MAX - 1, false}, // just before the last
        {INT_MAX, true},      // the largest number
        {0, false},           // no message number at all
        {INT_MIN, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runs.contains(c.number), c.contained) << c.number;
    EXPECT_FALSE(MessageRuns().contains(1)); // nothing added
}

TEST(MessageRuns, StartsRunTellsWhetherANumberWouldNeedRoom) {
    MessageRuns runs;
    EXPECT_TRUE(runs.startsRun(1)); // the first number always does
    runs.add(1);
    EXPECT_FALSE(runs.startsRun(2)); // the next one extends the run
    EXPECT_TRUE(runs.startsRun(3));  // a gap starts another
    EXPECT_TRUE(runs.startsRun(1));  // so does a repeat
    runs.add(INT_MAX);
    EXPECT_TRUE(runs.startsRun(INT_MIN)); // nothing extends past INT_MAX
    EXPECT_EQ(runs.runs().size(), 2u);
}

TEST(MessageRuns, KeepUpToDropsWhatLiesAbove) {
    struct Case {
        int last;
        std::vector<MessageRuns::Run> runs;
        size_t count;
    };
    const Case cases[] = {
        {9, {{1, 3}, {5, 6}, {8, 9}}, 7}, // above every number: nothing changes
        {8, {{1, 3}, {5, 6}, {8, 8}}, 6}, // inside the last run: it ends there
        {7, {{1, 3}, {5, 6}}, 5},         // in a gap: the runs above go
        {0, {}, 0},                       // below every number: none is left
    };
    for (const Case& c : cases) {
        MessageRuns runs;
        for (const int n : {1, 2, 3, 5, 6, 8, 9})
            runs.add(n);
        runs.keepUpTo(c.last);
        SCOPED_TRACE(c.last);
        ASSERT_EQ(runs.runs().size(), c.runs.size());
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(runs.runs()[i].first, c.runs[i].first);
            EXPECT_EQ(runs.runs()[i].last, c.runs[i].last);
        }
        EXPECT_EQ(runs.count(), c.count);
    }
}
