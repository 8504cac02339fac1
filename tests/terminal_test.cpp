#include "system/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace std::string_literals;

TEST(EscapeControls, MakesEveryControlCharacterVisible) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"+OK ready\r\n", "+OK ready\r\n"},         // line ends stay
        {"a\tb", "a\tb"},                           // and so does a tab
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"}, // retitles the window
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},       // clears the screen
        {"a\bb\x7f", "a\\x08b\\x7f"},               // backspace and DEL
        {"nul\0here"s, "nul\\x00here"},             // a NUL is shown, not a cut
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},                                 // CSI as a C1 control in UTF-8
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"}, // other UTF-8 stays
        {"ends in \xc2", "ends in \xc2"},                 // a lone lead byte stays
        {"\\x1b", "\\x1b"},                               // text that only looks escaped
        {"\x9b"
         "2J",
         "\\x9b2J"},                              // CSI as a raw byte, for an 8-bit terminal
        {"5 \xe2\x82\xac", "5 \xe2\x82\xac"},     // a continuation byte in 0x80-0x9F: the euro sign
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // and an emoji, four bytes
        {"cut \xe2\x82", "cut \xe2\\x82"},        // a sequence broken off: its 0x82 is raw
        {"\xed\xa0\x9b", "\xed\xa0\\x9b"},        // a surrogate is no sequence: its 0x9b is raw
        {"caf\xe9", "caf\xe9"},                   // Latin-1: printable there, left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escapeControls(c.text), c.shown);
    }
}

TEST(ShownText, LeavesTheBytesAloneWhereNoTerminalReadsThem) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(isTerminal(file));
    EXPECT_EQ(shownText(file, "\x1b[2J"), "\x1b[2J");
    std::fclose(file);
}
