#include "session/pop3.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ParseStatCount, ReadsTheCountAsScanfWould) {
    struct Case {
        const char* reply;
        long count;
    };
    const Case cases[] = {
        {"+OK 3 1200\r\n", 3},
        {"+OK 0 0\r\n", 0},              // an empty mailbox
        {"+OK    12 99\r\n", 12},        // several blanks before the count
        {"+OK\t7\r\n", 7},               // any white space, only the first number
        {"+OK5\r\n", 5},                 // no blank at all still scans
        {"+OK -4 0\r\n", -4},            // a sign is read; the walk then visits none
        {"+OK\r\n", -1},                 // positive, but no count
        {"+OK messages follow\r\n", -1}, // words instead of numbers
        {"+ok 3 1200\r\n", -1},          // positive, but "OK" in lower case
        {"-ERR locked\r\n", -1},         // negative
        {"", -1},                        // nothing
        {"+OK 99999999999999999999999 1\r\n", LONG_MAX}, // clamped, not overflowed
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStatCount(c.reply), c.count) << c.reply;
}
