// The mail date parser against dates as real mail writes them, with the moment each one names
// worked out apart from the parser (Python's calendar.timegm).
#include "judge/mail_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Tue, 15 Dec 2026 23:59:32 UTC, the moment most rows name in one way or another.
constexpr std::time_t kBase = 1797379172;
constexpr std::time_t kHour = 3600;

struct DateCase {
    std::string_view text;
    std::optional<std::time_t> expected; // nothing: the date is refused
};

std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

} // namespace

TEST(ParseMailDate, ReadsTheFormsRealMailCarriesAndRefusesTheRest) {
    using namespace std::string_view_literals;
    const DateCase cases[] = {
        // The form RFC 5322 asks for, in UTC.
        {"Tue, 15 Dec 2026 23:59:32 +0000", kBase},
        // No day name.
        {"15 Dec 2026 23:59:32 +0000", kBase},
        // A zone west of UTC: the moment lies later in UTC.
        {"Tue, 15 Dec 2026 23:59:32 -0500", kBase + 5 * kHour},
        // A zone east of UTC, with minutes.
        {"Tue, 15 Dec 2026 23:59:32 +0530", kBase - 5 * kHour - 30 * 60},
        // The largest offset: 99 hours 59 minutes.
        {"Tue, 15 Dec 2026 23:59:32 +9959", kBase - 99 * kHour - 59 * 60},
        // -0000: UTC, the local zone unknown.
        {"Tue, 15 Dec 2026 23:59:32 -0000", kBase},
        // No seconds.
        {"Tue, 15 Dec 2026 23:59 +0000", kBase - 32},
        // A day name that is wrong for the date (15 Dec 2026 is a Tuesday) is not checked.
        {"Mon, 15 Dec 2026 23:59:32 +0000", kBase},
        // A day name without its comma.
        {"Tue 15 Dec 2026 23:59:32 +0000", kBase},
        // Names in capitals and in lower case.
        {"TUE, 15 DEC 2026 23:59:32 GMT", kBase},
        {"tue, 15 dec 2026 23:59:32 gmt", kBase},
        // Two-digit years: 00-49 are 20xx, 50-99 are 19xx.
        {"Tue, 15 Dec 26 23:59:32 +0000", kBase},
        {"Wed, 15 Dec 49 23:59:32 +0000", 2523225572},
        {"Fri, 15 Dec 50 23:59:32 +0000", -600998428},
        {"Wed, 15 Dec 99 23:59:32 +0000", 945302372},
        // A three-digit year: 1900 plus it (a year counted from 1900, as struct tm does).
        {"Tue, 15 Dec 126 23:59:32 +0000", kBase},
        // Leading zeros before a four-digit year.
        {"Tue, 15 Dec 02026 23:59:32 +0000", kBase},
        // One-digit day, hour, minute and second.
        {"Mon, 1 Feb 2027 9:5:7 +0000", 1801472707},
        // The named zones of RFC 5322, section 4.3.
        {"Tue, 15 Dec 2026 23:59:32 UT", kBase},
        {"Tue, 15 Dec 2026 23:59:32 EST", kBase + 5 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 EDT", kBase + 4 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 CST", kBase + 6 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 CDT", kBase + 5 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 MST", kBase + 7 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 MDT", kBase + 6 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 PST", kBase + 8 * kHour},
        {"Tue, 15 Dec 2026 23:59:32 pdt", kBase + 7 * kHour},
        // Military zones: RFC 5322 counts them all as -0000, since RFC 822 gave their signs
        // backwards and nobody can tell which reading a sender meant.
        {"Tue, 15 Dec 2026 23:59:32 Z", kBase},
        {"Tue, 15 Dec 2026 23:59:32 A", kBase},
        {"Tue, 15 Dec 2026 23:59:32 m", kBase},
        {"Tue, 15 Dec 2026 23:59:32 Y", kBase},
        // A zone name whose meaning is not known counts as -0000 too.
        {"Tue, 15 Dec 2026 23:59:32 CEST", kBase},
        // No zone at all: UTC.
        {"Tue, 15 Dec 2026 23:59:32", kBase},
        // The zone's name in a comment after the number, as most mailers write it.
        {"Tue, 15 Dec 2026 23:59:32 +0100 (CET)", kBase - kHour},
        // ...and without the parentheses: the number tells.
        {"Tue, 15 Dec 2026 23:59:32 +0200 CEST", kBase - 2 * kHour},
        // Comments, nested and with a quoted parenthesis, between every two parts.
        {"(a (b) c) Tue (x), (y)15 (z)Dec(w) 2026 (v) 23 (u): (t)59 : 32 (s (n \\) p)) +0000 (e)",
         kBase},
        // Folded: CR LF and a blank inside the date.
        {"Tue, 15 Dec 2026\r\n 23:59:32\r\n\t+0000", kBase},
        // Odd white space everywhere, a tab among it.
        {"   Tue ,  15   Dec\t2026   23:59:32    +0000  ", kBase},
        // A leap second reads as the second before it.
        {"Sat, 31 Dec 2016 23:59:60 +0000", 1483228799},
        // 29 February of leap years (2000 is one: divisible by 400).
        {"Thu, 29 Feb 2024 12:00:00 +0000", 1709208000},
        {"Tue, 29 Feb 2000 12:00:00 +0000", 951825600},
        // The first and last moments of the years accepted, and the epoch's edges.
        {"1 Jan 1900 00:00:00 +0000", -2208988800},
        {"31 Dec 9999 23:59:59 +0000", 253402300799},
        {"1 Jan 1970 00:00:00 +0000", 0},
        {"1 Jan 1970 00:59:59 +0100", -1},

        // Impossible dates and times.
        {"Wed, 29 Feb 2023 12:00:00 +0000", std::nullopt}, // not a leap year
        {"Thu, 29 Feb 1900 12:00:00 +0000", std::nullopt}, // divisible by 100, not by 400
        {"Mon, 30 Feb 2026 12:00:00 +0000", std::nullopt}, // no 30 February ever
        {"Fri, 31 Apr 2026 12:00:00 +0000", std::nullopt}, // April has 30 days
        {"0 Dec 2026 12:00:00 +0000", std::nullopt},       // no day 0
        {"32 Dec 2026 12:00:00 +0000", std::nullopt},      // no day 32
        {"15 Dec 2026 24:00:00 +0000", std::nullopt},      // hours end at 23
        {"15 Dec 2026 25:00:00 +0000", std::nullopt},      // hour 25
        {"15 Dec 2026 23:60:00 +0000", std::nullopt},      // minute 60
        {"15 Dec 2026 23:59:61 +0000", std::nullopt},      // second 61
        {"15 Dec 2026 123:59:00 +0000", std::nullopt},     // three digits of hours
        // Numeric zones that are not a sign and four digits with minutes below 60.
        {"15 Dec 2026 23:59:32 +9960", std::nullopt},        // minute 60 of an offset
        {"15 Dec 2026 23:59:32 +10000", std::nullopt},       // five digits
        {"15 Dec 2026 23:59:32 +100", std::nullopt},         // three digits
        {"15 Dec 2026 23:59:32 +0a00", std::nullopt},        // a letter among the digits
        {"15 Dec 2026 23:59:32 0000", std::nullopt},         // no sign
        {"15 Dec 2026 23:59:32 +", std::nullopt},            // a sign alone
        {"15 Dec 2026 23:59:32 ABCDEF", std::nullopt},       // six letters: no zone, junk
        {"15 Dec 2026 23:59:32 +0000 Europe", std::nullopt}, // six letters after the number
        // Years outside 1900..9999, and ones too short or too long to be years.
        {"31 Dec 1899 23:59:59 +0000", std::nullopt},
        {"1 Jan 10000 00:00:00 +0000", std::nullopt},
        {"1 Jan 7 00:00:00 +0000", std::nullopt},
        {"1 Jan 99999999999999999999 00:00:00 +0000", std::nullopt},
        // Numbers far beyond any range.
        {"18446744073709551617 Dec 2026 23:59:32 +0000", std::nullopt},
        {"15 Dec 2026 18446744073709551617:59:32 +0000", std::nullopt},
        // Names that are not day or month names.
        {"Tuesday, 15 Dec 2026 23:59:32 +0000", std::nullopt},
        {"Foo, 15 Dec 2026 23:59:32 +0000", std::nullopt},
        {"15 Dek 2026 23:59:32 +0000", std::nullopt},
        {"15 December 2026 23:59:32 +0000", std::nullopt},
        // Junk: nothing, blanks, other date formats, parts missing, more after the zone.
        {"", std::nullopt},
        {" \r\n\t", std::nullopt},
        {"garbage", std::nullopt},
        {"2026-12-15T23:59:32Z", std::nullopt},
        {"Tue, 15 Dec 2026", std::nullopt},
        {"Tue, 15 Dec 2026 23 +0000", std::nullopt},
        {"Tue, 15 Dec 2026 23:59:32 +0000 junk 12", std::nullopt},
        {"Tue, 15 Dec 2026 23:59:32 +0000 ;", std::nullopt},
        {"Tue, 15 Dec 2026 23:59:32 (a comment that never ends", std::nullopt},
        {"Tue, 15 Dec 2026 23:59:32 +0000 (nested (but not closed)", std::nullopt},
        {"Tue, 15 Dec 2026 23:59:32 +0000\0"sv, std::nullopt}, // a NUL byte after it
        {"Tue, 15 Dec 2026 23:59:\0"
         "32 +0000"sv,
         std::nullopt}, // and inside it
    };
    for (const DateCase& row : cases)
        EXPECT_EQ(parseMailDate(row.text), row.expected) << "date: \"" << shown(row.text) << '"';
}

// The conversion is the program's own: the TZ variable, which timegm's peers (mktime) read, does
// not move a date.
TEST(ParseMailDate, DoesNotDependOnTheTimeZoneOfTheEnvironment) {
    const char* const before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const auto date = parseMailDate("Tue, 15 Dec 2026 23:59:32");
    if (before != nullptr)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(date, kBase);
}

TEST(ReceivedFieldDate, ReadsTheDateAfterTheLastSemicolonOutsideCommentsAndQuotes) {
    const DateCase cases[] = {
        // One ";", as every server writes it.
        {"from a.example by b.example; Tue, 15 Dec 2026 23:59:32 +0000", kBase},
        // Several: the last one starts the date ("for <x>;" of an old form, then the date).
        {"from a by b for <x@b>; Mon, 14 Dec 2026 10:00:00 +0000; Tue, 15 Dec 2026 23:59:32 +0000",
         kBase},
        // A ";" in a comment before the date, and a comment after it.
        {"from a (helo x;y) by b with ESMTP id 1; Tue, 15 Dec 2026 23:59:32 +0000 (UTC)", kBase},
        // A ";" in a comment after the date, which is not where the date starts.
        {"from a by b; Tue, 15 Dec 2026 23:59:32 +0000 (queued; then sent)", kBase},
        // A ";" in a quoted string, with a quoted quote before it.
        {"from a by b id \"x\\\";y\"; Tue, 15 Dec 2026 23:59:32 +0000", kBase},
        // Folded over lines.
        {" from a\r\n\tby b;\r\n\tTue, 15 Dec 2026 23:59:32 -0500", kBase + 5 * kHour},
        // No ";" at all: no date.
        {"from a.example by b.example", std::nullopt},
        // A ";" with nothing after it.
        {"from a by b; ", std::nullopt},
        // The last ";" has junk after it, though a date precedes it: no date.
        {"from a by b; Tue, 15 Dec 2026 23:59:32 +0000; junk", std::nullopt},
        // A comment that never ends hides the ";".
        {"from a (unclosed; Tue, 15 Dec 2026 23:59:32 +0000", std::nullopt},
        // Nothing.
        {"", std::nullopt},
    };
    for (const DateCase& row : cases)
        EXPECT_EQ(receivedFieldDate(row.text), row.expected)
            << "field body: \"" << shown(row.text) << '"';
}
