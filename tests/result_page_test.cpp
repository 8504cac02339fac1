#include "front/cgi/result_page.h"

#include <gtest/gtest.h>

#include <cstring>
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

namespace {

// A record of a run that counted `count` messages and deleted `deleted` of the `selected`, its
// QUIT answered when `committed`.
RunRecord counted(long count, uint64_t selected = 0, uint64_t deleted = 0, bool committed = true) {
    RunRecord record;
    record.counted = true;
    record.count = count;
    record.selected = selected;
    record.deleted = deleted;
    record.committed = committed;
    return record;
}

// The same record with the refusal that ended the run.
RunRecord refusedWith(RunRecord record, const char* reply) {
    std::strncpy(record.refusal, reply, sizeof record.refusal - 1);
    record.code = responseCodeOf(reply);
    return record;
}

} // namespace

// The headline comes from the run's record, not from what it printed: the output below is what
// such a run prints, and the page must say the same with or without it.
TEST(DescribeRun, SaysInOneLineWhatTheRunDid) {
    using O = SessionOutcome;
    RunRecord refusedDele = counted(5, 3, 2, true);
    refusedDele.refusedDele = 3;
    RunRecord unjudged = counted(3, 1, 1, true);
    unjudged.unjudged = 2;
    RunRecord timedOut, ranOut;
    timedOut.gaveUp = ranOut.gaveUp = ranOut.runTimeUp = true;
    RunRecord noCount = counted(-1);
    struct Case {
        const char* name;
        SessionOutcome outcome;
        RunSeen run;
        const char* output; // the program's own first line, where the page takes it
        bool success;
        const char* line;
    };
    const Case cases[] = {
        {"a count", O::Completed, {counted(12)}, "", true, "12 messages in the mailbox"},
        {"a count of one", O::Completed, {counted(1)}, "", true, "1 message in the mailbox"},
        {"every message deleted",
         O::Completed,
         {counted(3, 3, 3), true},
         "",
         true,
         "3 messages deleted"},
        {"an empty mailbox emptied",
         O::Completed,
         {counted(0), true},
         "",
         true,
         "0 messages deleted"},
        // A limited deletion: what the limits took, and when they took nothing, that too.
        {"an age took some",
         O::Completed,
         {counted(5, 2, 2), true, true},
         "",
         true,
         "2 of 5 messages deleted"},
        {"an age took all",
         O::Completed,
         {counted(2, 2, 2), true, true},
         "",
         true,
         "2 messages deleted"},
        {"nothing selected",
         O::Completed,
         {counted(5), true, true},
         "",
         true,
         "No message was selected: all 5 messages kept"},
        // A refused DELE ends the walk: the messages before it are deleted at QUIT.
        {"a refused DELE",
         O::Completed,
         {refusedDele, true},
         "",
         false,
         "2 of 5 messages deleted: the server refused to delete message 3"},
        {"a refused DELE, limited",
         O::Completed,
         {refusedDele, true, true},
         "",
         false,
         "2 of 5 messages deleted: the server refused to delete message 3"},
        // A refused TOP leaves a message unjudged, and so kept.
        {"refused TOPs",
         O::Completed,
         {unjudged, true, true},
         "",
         false,
         "1 of 3 messages deleted; 2 messages kept, since the server did not show their heads"},
        // No count at all, or one that is no number: nothing deleted. The server's text is never
        // taken for one of the program's own lines.
        {"no count",
         O::Completed,
         {RunRecord{}, true},
         "Banner: Found 99 messages in mailbox\r\n",
         false,
         "The server did not say how many messages the mailbox holds; nothing was deleted"},
        {"a count that is no number",
         O::Completed,
         {noCount},
         "",
         false,
         "The server did not say how many messages the mailbox holds; nothing was deleted"},
        {"no connection",
         O::NoConnection,
         {},
         "Unable to open connection to x\n",
         false,
         "Could not reach pop.example.com"},
        // A refused login in plain words; the server's text is left to the details. Dovecot's
        // wrong password, a server that gives no code, and a lasting fault of the server's,
        // which is no wrong password.
        {"a wrong password",
         O::LoginRefused,
         {refusedWith({}, "-ERR [AUTH] Authentication failed.\r\n")},
         "",
         false,
         "The server refused this user name and password"},
        {"a login refused without a code",
         O::LoginRefused,
         {refusedWith({}, "-ERR invalid password\r\n")},
         "",
         false,
         "The server refused this user name and password"},
        {"a login refused for a fault",
         O::LoginRefused,
         {refusedWith({}, "-ERR [SYS/PERM] mailbox damaged\r\n")},
         "",
         false,
         "The server refused the login because of a fault of its own; see the details"},
        {"no password",
         O::LoginRefused,
         {},
         "No password given; nothing was sent to the server\n",
         false,
         "No password given; nothing was sent to the server"},
        // Lost before QUIT: the server carries nothing out. A time limit is no loss.
        {"a lost connection",
         O::ConnectionLost,
         {},
         "",
         false,
         "The connection to pop.example.com was lost before QUIT; nothing was deleted"},
        {"a reply too slow",
         O::ConnectionLost,
         {timedOut},
         "",
         false,
         "Gave up on pop.example.com: it did not answer in time; nothing was deleted"},
        {"the run's end",
         O::ConnectionLost,
         {ranOut},
         "",
         false,
         "Gave up on pop.example.com: the request ran out of time before QUIT; nothing was "
         "deleted"},
        {"a refused STAT",
         O::StatRefused,
         {refusedWith({}, "-ERR locked\r\n")},
         "",
         false,
         "The server refused to count the messages; nothing was deleted: -ERR locked"},
        // QUIT sent and never answered: after a deletion nobody can tell what the server did.
        {"QUIT unanswered after deletions",
         O::QuitUnanswered,
         {counted(2, 2, 2, false), true},
         "",
         false,
         "No answer to QUIT from pop.example.com: the deletions may or may not have been "
         "made"},
        {"QUIT unanswered after a limited deletion",
         O::QuitUnanswered,
         {counted(5, 1, 1, false), true, true},
         "",
         false,
         "No answer to QUIT from pop.example.com: the deletions may or may not have been made"},
        {"QUIT unanswered after a count",
         O::QuitUnanswered,
         {counted(2)},
         "",
         false,
         "No answer to QUIT from pop.example.com"},
        {"QUIT refused after deletions",
         O::QuitRefused,
         {refusedWith(counted(2, 2, 2, false), "-ERR no\r\n"), true},
         "",
         false,
         "The server refused to end the session, so the deletions may not have been made: -ERR "
         "no"},
        {"QUIT refused on a count",
         O::QuitRefused,
         {refusedWith(counted(2), "-ERR no\r\n")},
         "",
         false,
         "2 messages in the mailbox, but the server refused to end the session: -ERR no"},
        {"QUIT refused with nothing selected",
         O::QuitRefused,
         {refusedWith(counted(2), "-ERR no\r\n"), true, true},
         "",
         false,
         "Nothing was deleted, and the server refused to end the session: -ERR no"},
        {"an undo refused",
         O::UndoFailed,
         {},
         "",
         false,
         "Nothing was deleted: the server refused to take deletions back, so the session ended "
         "without QUIT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PageOutcome outcome = describeRun(c.outcome, c.run, "pop.example.com", c.output);
        EXPECT_EQ(outcome.success, c.success);
        EXPECT_EQ(outcome.line, c.line);
    }
    // Without a server to name, the program's own first line says what happened.
    EXPECT_EQ(
        describeRun(O::NoConnection, {}, "", "No server given; no connection was tried\n").line,
        "No server given; no connection was tried");
}

TEST(LimitsLine, SaysTheLimitsInTheFormsUnits) {
    EXPECT_EQ(limitsLine(std::nullopt, std::nullopt), "");
    EXPECT_EQ(limitsLine(30, std::nullopt), "Only mail older than 30 days");
    EXPECT_EQ(limitsLine(1, std::nullopt), "Only mail older than 1 day");
    EXPECT_EQ(limitsLine(std::nullopt, 5), "Only the oldest mail until the mailbox is under 5 MB");
    EXPECT_EQ(limitsLine(7, 100),
              "Only mail older than 7 days, and the oldest until the mailbox is under 100 MB");
}

TEST(ResultPage, EscapesEverythingItShows) {
    const std::string page =
        pageStart() + pageEnd({false, "Login refused by the server: -ERR <b>"}, "\"a\" at <h>",
                              "Only mail older than 30 days", "Banner: +OK <script>x</script>\r\n");
    EXPECT_EQ(page.rfind("Content-Type: text/html; charset=utf-8\n\n<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos);
    EXPECT_NE(page.find(">Login refused by the server: -ERR &lt;b&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("Mailbox: &quot;a&quot; at &lt;h&gt;</p>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"limits\">Only mail older than 30 days</p>"), std::string::npos);
    EXPECT_NE(page.find("<pre>Banner: +OK &lt;script&gt;x&lt;/script&gt;\n</pre>"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"./\">Back to the form</a>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}
