#include "cgi.h"

#include <gtest/gtest.h>

#include <random>

using namespace std::string_literals;

TEST(ExtractCgiParm, FindsDecodesOrReportsAbsent) {
    struct Case {
        const char* query;
        const char* name;
        CgiValue expected;
    };
    const Case cases[] = {
        // The name opens the query: no "&" before it.
        {"popserver=mail.example.org&cmd=status", "popserver", "mail.example.org"},
        // The name follows an "&"; the value ends at the next "&" or at the end.
        {"popserver=x&cmd=delete&verbose=on", "cmd", "delete"},
        {"popserver=x&verbose=on", "verbose", "on"},
        // Only inside longer names, at either end: absent.
        {"xcmd=1&cmdx=2", "cmd", std::nullopt},
        {"subcmd=1&cmd=2", "cmd", "2"},
        // The first of two occurrences wins, at the start or further on.
        {"cmd=first&cmd=second", "cmd", "first"},
        {"a=1&cmd=x&cmd=y", "cmd", "x"},
        // Matching is case-sensitive.
        {"Cmd=delete", "cmd", std::nullopt},
        // An empty query has no parameters.
        {"", "cmd", std::nullopt},
        // A name without "=" is absent; with "=" and nothing after it the value is empty.
        {"cmd", "cmd", std::nullopt},
        {"cmd&x=1", "cmd", std::nullopt},
        {"cmd=&x=1", "cmd", ""},
        {"x=1&cmd=", "cmd", ""},
        // Matching works on the encoded text: an escaped "&" neither ends a value nor opens a name.
        {"p=a%26b%3Dc&q=1", "p", "a&b=c"},
        {"a=%26p=1", "p", std::nullopt},
        // "+" is a blank; an escaped "+" is a plus sign.
        {"p=a+b+%2B", "p", "a b +"},
        // Lower- and upper-case hexadecimal digits decode alike.
        {"p=%4a%4A%ff", "p", "JJ\xff"},
        // A single pass: the "%" made by an escape is not decoded again.
        {"p=%2541", "p", "%41"},
        // Escapes read as strtol reads two characters in base 16: a leading blank, a sign...
        {"p=% 9x", "p", "\tx"},
        {"p=%+Ax", "p", "\nx"},
        {"p=%-1x", "p", "\xffx"}, // -1 keeps its low 8 bits
        // ...and reading stops at a non-digit, but both characters are used up.
        {"p=%4gx", "p", "\x04x"},
        // No digits give byte 0, which ends the value there; so does an escaped NUL.
        {"p=ab%zzcd", "p", "ab"},
        {"p=ab%00cd", "p", "ab"},
        {"p=ab%0xcd", "p", "ab"}, // "0x" is only a zero in two characters
        // UTF-8 from a browser: the bytes, as they came.
        {"p=caf%C3%A9", "p", "caf\xC3\xA9"},
        // A "%" without two characters after it is no escape and stays as it is, at the end of the
        // query or of a value cut at "&".
        {"p=100%", "p", "100%"},
        {"p=%4", "p", "%4"},
        {"p=a%4&q=1", "p", "a%4"},
        {"p=a%&q=1", "p", "a%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "query \"" << c.query << "\", name " << c.name);
        EXPECT_EQ(extractCgiParm(c.name, c.query), c.expected);
    }
}

TEST(ExtractCgiParm, LeavesTheQueryAsItWas) {
    const std::string query = "p=a+b%41&q=%25";
    const std::string before = query;
    EXPECT_EQ(extractCgiParm("p", query), "a bA");
    EXPECT_EQ(extractCgiParm("q", query), "%");
    EXPECT_EQ(query, before);
}

TEST(UrlDecode, ShortensByTwoBytesPerEscape) {
    std::string text = "a+%41%62+c";
    urlDecode(text);
    EXPECT_EQ(text, "a Ab c");
    EXPECT_EQ(text.size(), "a+%41%62+c"s.size() - 2 * 2);
}

// Random texts made of the characters that matter to the decoder: whatever they hold, decoding
// never grows the text, and (under the sanitizers) never touches a byte past its end.
TEST(UrlDecode, NeverGrowsTheText) {
    const std::string alphabet = "%+-  \t0aF9gz&="s + '\0';
    std::mt19937 random(20240601); // a fixed seed: a failure repeats
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text)
            c = alphabet[pick(random)];
        const std::string before = text;
        urlDecode(text);
        ASSERT_LE(text.size(), before.size()) << testing::PrintToString(before);
        ASSERT_EQ(text.find('\0'), std::string::npos) << testing::PrintToString(before);
    }
}

TEST(CgiFree, WipesAValueAndAcceptsAnAbsentOne) {
    CgiValue value = extractCgiParm("poppasswd", "poppasswd=secret");
    ASSERT_TRUE(value);
    cgiFree(value);
    EXPECT_FALSE(value);
    CgiValue absent;
    cgiFree(absent);
    EXPECT_FALSE(absent);
}
