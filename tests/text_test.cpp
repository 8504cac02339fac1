// The shared text helpers: checked against the C library in the C locale, which they stand in
// for, and against RFC 3629 for UTF-8.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

using namespace std::string_literals;

TEST(CharacterClasses, AgreeWithTheCLibraryForEveryByte) {
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        SCOPED_TRACE(code);
        EXPECT_EQ(isCSpace(c), std::isspace(code) != 0);
        const char digit[] = {c, '\0'};
        char* end = nullptr;
        const long value = std::strtol(digit, &end, 16);
        EXPECT_EQ(hexValue(c), std::isxdigit(code) != 0 ? value : -1);
    }
}

TEST(IgnoringCase, FoldsAsciiLettersAndNothingElse) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"POP3S://", "pop3s://", true},  // a scheme as a user may write it
        {"", "", true},                  // nothing equals nothing
        {"pop3", "pop3s", false},        // a prefix is not the whole
        {"\xc4", "\xe4", false},         // Latin-1 Ä and ä: bytes outside ASCII stay themselves
        {"a\0b"s, "A\0c"s, false},       // the whole length counts, past a NUL too
        {"[\\]^_`", "{|}~\x7f@", false}, // the neighbours of the letters do not fold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a;
        EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal) << c.a;
    }
    EXPECT_TRUE(startsWithIgnoringCase("Application/X-WWW-Form-Urlencoded; charset=UTF-8",
                                       "application/x-www-form-urlencoded"));
    EXPECT_FALSE(startsWithIgnoringCase("application", "application/x"));
    EXPECT_TRUE(containsIgnoringCase("-ERR [AUTH] PlainText disallowed", "plaintext"));
    EXPECT_FALSE(containsIgnoringCase("-ERR plain\ttext", "plain text"));
    EXPECT_TRUE(containsIgnoringCase("anything", ""));
}

TEST(Utf8SequenceLength, TakesOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        size_t length;
    };
    const Case cases[] = {
        {"", 0},                      // nothing to read
        {"a\xc3\xa9", 1},             // ASCII, whatever follows
        {"\0"s, 1},                   // a NUL is ASCII too
        {"\xc3\xa9tc", 2},            // é, and only the sequence counts
        {"\xc2\x9b", 2},              // a C1 control in UTF-8 is well-formed
        {"\xe2\x82\xac", 3},          // €, its continuation byte below 0xA0
        {"\xf0\x9f\x98\x80", 4},      // an emoji
        {"\xf4\x8f\xbf\xbf", 4},      // U+10FFFF, the last code point
        {"\x80", 0},                  // a stray continuation byte
        {"\xc1\xbf", 0},              // an overlong two-byte form
        {"\xe0\x9f\xbf", 0},          // an overlong three-byte form
        {"\xf0\x8f\xbf\xbf", 0},      // an overlong four-byte form
        {"\xed\xa0\x80", 0},          // a surrogate
        {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},      // no lead byte at all
        {"\xe2\x82", 0},              // cut short
        {"\xe2\x28\xa1", 0},          // a continuation byte missing
        {"\xc3\xa9"s.substr(0, 1), 0} // a lead byte at the end of the view
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8SequenceLength(c.text), c.length) << testing::PrintToString(c.text);
}

TEST(AppendByteEscape, WritesTwoLowerCaseHexDigits) {
    std::string out = "x";
    for (const unsigned char byte : {0x00, 0x09, 0x1b, 0x7f, 0x9b, 0xab, 0xff})
        appendByteEscape(out, byte);
    EXPECT_EQ(out, "x\\x00\\x09\\x1b\\x7f\\x9b\\xab\\xff");
}
