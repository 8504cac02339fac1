#include "base/numbers.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ParseLeadingLong, ReadsLikeStrtolWithoutOverflow) {
    struct Case {
        const char* text;
        std::optional<long> expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"  \t7 apples", 7},                       // leading blanks, stops at the first non-digit
        {"-5", -5},                                // a sign is accepted
        {"+9", 9},                                 //
        {"007", 7},                                // leading zeros
        {"", std::nullopt},                        // nothing at all
        {"   ", std::nullopt},                     // blanks only
        {"-", std::nullopt},                       // a sign without digits
        {"+ 3", std::nullopt},                     // the digits must follow the sign at once
        {"x1", std::nullopt},                      // a letter first
        {"9223372036854775807", LONG_MAX},         // the largest long
        {"9223372036854775808", LONG_MAX},         // one more clamps instead of overflowing
        {"99999999999999999999999999", LONG_MAX},  // far beyond
        {"-9223372036854775808", LONG_MIN},        // the smallest long is representable
        {"-99999999999999999999999999", LONG_MIN}, // far below clamps
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseLeadingLong(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseLeadingInt, ClampsToIntAndGivesZeroWithoutDigits) {
    EXPECT_EQ(parseLeadingInt("12x"), 12);
    EXPECT_EQ(parseLeadingInt(""), 0);
    EXPECT_EQ(parseLeadingInt("abc"), 0);
    EXPECT_EQ(parseLeadingInt("-3"), -3);
    EXPECT_EQ(parseLeadingInt("4294967296"), INT_MAX);
    EXPECT_EQ(parseLeadingInt("-4294967296"), INT_MIN);
}

TEST(ParseStrictNumber, AcceptsOnlyWholeNumbersInRange) {
    struct Case {
        const char* text;
        std::optional<long> expected;
    };
    const Case cases[] = {
        {"110", 110},
        {"1", 1},                                  // the lower bound
        {"65535", 65535},                          // the upper bound
        {"0", std::nullopt},                       // below the range
        {"65536", std::nullopt},                   // above the range
        {"", std::nullopt},                        // empty
        {" 1", std::nullopt},                      // a leading blank
        {"1 ", std::nullopt},                      // a trailing blank
        {"+1", std::nullopt},                      // a sign
        {"-1", std::nullopt},                      // a negative number
        {"12a", std::nullopt},                     // trailing garbage
        {"99999999999999999999999", std::nullopt}, // would overflow long
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStrictNumber(c.text, 1, 65535), c.expected) << '"' << c.text << '"';
}

// A range that takes negative numbers and zero still takes no sign: a strict number is digits only.
TEST(ParseStrictNumber, RefusesASignWhateverTheRange) {
    struct Case {
        const char* text;
        std::optional<long> expected;
    };
    const Case cases[] = {
        {"-5", std::nullopt},                   // a negative number inside the range
        {"-0", std::nullopt},                   // minus zero, which is zero
        {"+5", std::nullopt},                   // a plus sign
        {"0", 0},                               // zero itself
        {"0000000000000000000000007", 7},       // leading zeros beyond any long's width
        {"9223372036854775807", std::nullopt},  // the largest long, beyond the range
        {"-9223372036854775808", std::nullopt}, // the smallest long, signed
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStrictNumber(c.text, -10, 10), c.expected) << '"' << c.text << '"';
}

// The range may reach the ends of long: LONG_MAX itself reads, one more does not.
TEST(ParseStrictNumber, ReadsUpToTheLargestLong) {
    EXPECT_EQ(parseStrictNumber("9223372036854775807", 0, LONG_MAX), LONG_MAX);
    EXPECT_EQ(parseStrictNumber("9223372036854775808", 0, LONG_MAX), std::nullopt);
}
