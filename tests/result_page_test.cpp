#include "result_page.h"

#include <gtest/gtest.h>

#include <random>

using namespace std::string_literals;

TEST(HtmlEscape, LeavesNoByteThatHtmlOrABrowserWouldReadAsMarkup) {
    struct Case {
        std::string text;
        std::string html;
    };
    const Case cases[] = {
        // The characters HTML gives a meaning, in text and in quoted attributes.
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a & \"b\"", "a &amp; &quot;b&quot;"},
        // A reference written out is shown as written, not read.
        {"&lt;", "&amp;lt;"},
        // Line ends: CR LF becomes LF; a lone CR and other controls become visible.
        {"+OK ready\r\n", "+OK ready\n"},
        {"a\rb\tc", "a\\x0db\tc"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a\0b"s, "a\\x00b"},
        {"\x7f", "\\x7f"},
        // Well-formed UTF-8 stays; anything else is shown byte by byte.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7"},
        {"\xc3", "\\xc3"},                            // cut short at the end
        {"\xc3(", "\\xc3("},                          // cut short by a character
        {"\xc0\xaf", "\\xc0\\xaf"},                   // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
        {"\xff<", "\\xff&lt;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(htmlEscape(c.text), c.html) << testing::PrintToString(c.text);
}

// Random bytes, weighted toward those that matter (markup, controls, UTF-8 lead and continuation
// bytes): whatever the server sends, the escaped text holds no markup and no control character,
// and (under the sanitizers) nothing past the input is read.
TEST(HtmlEscape, LeavesNoMarkupInAnyBytes) {
    const std::string alphabet = "<>&\"'\r\n\t\x1b\x7f\xc2\xc3\xe0\xed\xf0\xf4\x80\xa0\xbf"
                                 "a"s +
                                 '\0';
    std::mt19937 random(20261215); // a fixed seed: a failure repeats
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 16);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text)
            c = alphabet[pick(random)];
        const std::string html = htmlEscape(text);
        ASSERT_EQ(html.find_first_of("<>\"'\r\x1b\x7f"s + '\0'), std::string::npos)
            << testing::PrintToString(text);
    }
}

TEST(DescribeSession, SaysInOneLineHowTheRunEnded) {
    struct Case {
        SessionOutcome outcome;
        const char* host;
        const char* output;
        bool success;
        const char* line;
    };
    const Case cases[] = {
        {SessionOutcome::Completed, "h", "Found 12 messages in mailbox\n", true,
         "12 messages in the mailbox"},
        {SessionOutcome::Completed, "h", "Found 1 messages in mailbox\n", true,
         "1 message in the mailbox"},
        // With the conversation shown: the lines are found among the others.
        {SessionOutcome::Completed, "h",
         "h = 192.0.2.1\nBanner: +OK\r\nStatus: +OK 3 30\r\nDeleting 3 messages in mailbox\n"
         "deleting msg #1\ndeleting msg #2\ndeleting msg #3\n",
         true, "3 messages deleted"},
        {SessionOutcome::Completed, "h", "Deleting 0 messages in mailbox\n", true,
         "0 messages deleted"},
        // A refused DELE ends the walk: the messages before it are deleted at QUIT.
        {SessionOutcome::Completed, "h",
         "Deleting 5 messages in mailbox\nError deleting msg #3: -ERR locked\r\n", false,
         "2 of 5 messages deleted: the server refused to delete message 3"},
        // No count at all: nothing deleted.
        {SessionOutcome::Completed, "h", "", false,
         "The server did not say how many messages the mailbox holds; nothing was deleted"},
        // Server text is never taken for one of the program's own lines.
        {SessionOutcome::Completed, "h", "Banner: Found 99 messages in mailbox\r\n", false,
         "The server did not say how many messages the mailbox holds; nothing was deleted"},
        {SessionOutcome::NoConnection, "pop.example.com", "Unable to open connection to x\n", false,
         "Could not reach pop.example.com"},
        {SessionOutcome::NoConnection, "", "No server given; no connection was tried\n", false,
         "No server given; no connection was tried"},
        // A refused login in plain words; the server's text is left to the details. Dovecot's
        // wrong password, a server that gives no code, and a lasting fault of the server's,
        // which is no wrong password.
        {SessionOutcome::LoginRefused, "h",
         "Banner: +OK\r\nlogin failed: -ERR [AUTH] Authentication failed.\r\n", false,
         "The server refused this user name and password"},
        {SessionOutcome::LoginRefused, "h", "login failed: -ERR invalid password\r\n", false,
         "The server refused this user name and password"},
        {SessionOutcome::LoginRefused, "h", "login failed: -ERR [SYS/PERM] mailbox damaged\r\n",
         false, "The server refused the login because of a fault of its own; see the details"},
        {SessionOutcome::LoginRefused, "h", "No password given; nothing was sent to the server\n",
         false, "No password given; nothing was sent to the server"},
        // Lost before QUIT: the server carries nothing out.
        {SessionOutcome::ConnectionLost, "h", "Lost the connection to h\n", false,
         "The connection to h was lost before QUIT; nothing was deleted"},
        // A refused STAT, with and without the conversation shown.
        {SessionOutcome::StatRefused, "h", "STAT failed: -ERR [IN-USE] locked\r\n", false,
         "The server refused to count the messages; nothing was deleted: -ERR [IN-USE] locked"},
        {SessionOutcome::StatRefused, "h", "Banner: +OK\r\nStatus: -ERR locked\r\n", false,
         "The server refused to count the messages; nothing was deleted: -ERR locked"},
        // QUIT sent and never answered: after a deletion nobody can tell what the server did.
        {SessionOutcome::QuitUnanswered, "h", "Deleting 2 messages in mailbox\n", false,
         "No answer to QUIT from h: the deletions may or may not have been made"},
        {SessionOutcome::QuitUnanswered, "h", "Found 2 messages in mailbox\n", false,
         "No answer to QUIT from h"},
        {SessionOutcome::QuitRefused, "h",
         "Deleting 2 messages in mailbox\nQUIT failed: -ERR no\r\n", false,
         "The server refused to end the session, so the deletions may not have been made: -ERR "
         "no"},
        {SessionOutcome::UndoFailed, "h", "", false,
         "Nothing was deleted: the server refused to take deletions back, so the session ended "
         "without QUIT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const PageOutcome outcome = describeSession(c.outcome, c.host, c.output);
        EXPECT_EQ(outcome.success, c.success);
        EXPECT_EQ(outcome.line, c.line);
    }
}

TEST(ResultPage, EscapesEverythingItShows) {
    const std::string page =
        pageStart() + pageEnd({false, "Login refused by the server: -ERR <b>"}, "\"a\" at <h>",
                              "Banner: +OK <script>x</script>\r\n");
    EXPECT_EQ(page.rfind("Content-Type: text/html; charset=utf-8\n\n<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos);
    EXPECT_NE(page.find(">Login refused by the server: -ERR &lt;b&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("Mailbox: &quot;a&quot; at &lt;h&gt;</p>"), std::string::npos);
    EXPECT_NE(page.find("<pre>Banner: +OK &lt;script&gt;x&lt;/script&gt;\n</pre>"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"./\">Back to the form</a>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}
