// The header rules unit: RFC 2047 decoding, and a head judged the same whatever pieces it arrives
// in.
#include "job/settings.h"
#include "judge/match.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

TEST(DecodeEncodedWords, DecodesWhatIsWellFormedAndLeavesTheRest) {
    struct Case {
        std::string field;
        std::string decoded;
    };
    const Case cases[] = {
        // Plain text passes through.
        {"Subject: hello", "Subject: hello"},
        // B in UTF-8, Q in ISO-8859-1 ("_" a space), each to UTF-8.
        {"Subject: =?UTF-8?B?R2V3aW5uIGbDvHIgU2ll?=", "Subject: Gewinn für Sie"},
        {"Subject: =?iso-8859-1?q?Gr=FC=DFe_dir?=", "Subject: Grüße dir"},
        // An RFC 2231 language tag after the charset.
        {"=?UTF-8*de?Q?gr=C3=BCn?=", "grün"},
        // White space between two encoded words goes; beside plain text it stays.
        {"=?UTF-8?Q?a?=  \t=?UTF-8?Q?b?= c =?UTF-8?Q?d?=", "ab c d"},
        // Missing base64 padding is tolerated.
        {"=?UTF-8?B?YWI?=", "ab"},
        // The forms of base64 a sender gets wrong, each with the verdict it gets:
        // two characters for one byte, no padding;
        {"=?UTF-8?B?YQ?=", "a"},
        // padding after a whole group of four is dropped;
        {"=?UTF-8?B?YWJj==?=", "abc"},
        // bits left over past the last whole byte are dropped, even when not zero;
        {"=?UTF-8?B?YR?=", "a"},
        // nothing but padding, or no text at all, is an empty word;
        {"x=?UTF-8?B?====?=y", "xy"},
        {"x=?UTF-8?B?"
         "?=y",
         "xy"}, // (split: "??=" would be a trigraph)
        // one character of a group of four (alone, or after whole groups) carries no byte;
        {"=?UTF-8?B?Y?=", "=?UTF-8?B?Y?="},
        {"=?UTF-8?B?YWJjZ==?=", "=?UTF-8?B?YWJjZ==?="},
        // padding inside the text, not only at its end;
        {"=?UTF-8?B?YQ==YQ==?=", "=?UTF-8?B?YQ==YQ==?="},
        // the URL-safe alphabet, a control character, a byte outside ASCII.
        {"=?UTF-8?B?a-b_?=", "=?UTF-8?B?a-b_?="},
        {"=?UTF-8?B?YW\vJj?=", "=?UTF-8?B?YW\vJj?="},
        {"=?UTF-8?B?YW\xc3\xa9Jj?=", "=?UTF-8?B?YW\xc3\xa9Jj?="},
        // Malformed: bad base64, a bad hex escape, an escape cut short, an unknown encoding,
        // an unknown charset, white space inside, no end, an empty charset.
        {"=?UTF-8?B?a$b=?=", "=?UTF-8?B?a$b=?="},
        {"=?UTF-8?Q?a=G1?=", "=?UTF-8?Q?a=G1?="},
        {"=?UTF-8?Q?a=4?=", "=?UTF-8?Q?a=4?="},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"=?NO-SUCH-CHARSET?Q?abc?=", "=?NO-SUCH-CHARSET?Q?abc?="},
        {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
        {"=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
        {"=??Q?abc?=", "=??Q?abc?="},
        // Not valid in its charset (a lone lead byte of Shift_JIS): left as it is.
        {"=?SHIFT_JIS?B?gQ==?=", "=?SHIFT_JIS?B?gQ==?="},
        // A malformed word does not join the white space of a good one after it.
        {"=?UTF-8?Q?a?= =?UTF-8?B?$?= =?UTF-8?Q?b?=", "a =?UTF-8?B?$?= b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeEncodedWords(c.field), c.decoded) << c.field;
}

namespace {

HeadRules compiled(const std::vector<std::string>& expressions) {
    std::string error;
    auto rules = HeadRules::compile(expressions, false, error);
    EXPECT_TRUE(rules) << error;
    return std::move(*rules);
}

bool judgeInPieces(const HeadRules& rules, const std::string& head, size_t piece) {
    HeadJudge judge(rules);
    for (size_t i = 0; i < head.size(); i += piece)
        judge.write(head.data() + i, std::min(piece, head.size() - i));
    return judge.finish();
}

} // namespace

TEST(HeadJudge, GivesTheSameVerdictWhateverThePieces) {
    const HeadRules rules = compiled({"^Subject: a folded Grüße$", "^\\.dot$"});
    const std::string folded =
        "From: x\r\nSubject: a\r\n folded\r\n =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
        "To: y\r\n\r\nbody\r\n";
    const std::string stuffed = "Subject: b\r\n\r\n..dot\r\n";
    const std::string neither = "Subject: a\r\n\r\n folded Grüße\r\n...dot\r\n";
    // The last field ends the head without a line end: it still counts.
    const std::string unended = "Subject: a\r\n folded Grüße";
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{100000}}) {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(judgeInPieces(rules, folded, piece));
        EXPECT_TRUE(judgeInPieces(rules, stuffed, piece));
        EXPECT_FALSE(judgeInPieces(rules, neither, piece));
        EXPECT_TRUE(judgeInPieces(rules, unended, piece));
    }
}

TEST(HeadJudge, SeesNoMoreThanTheBoundOfALine) {
    const HeadRules rules = compiled({"tail"});
    const std::string within = "X: " + std::string(kMaxMatchedLine - 8, 'a') + "tail\r\n";
    const std::string beyond = "X: " + std::string(kMaxMatchedLine, 'a') + "tail\r\n";
    // A field unfolded past the bound is cut as well.
    const std::string folded = "X: a\r\n " + std::string(kMaxMatchedLine, 'a') + "\r\n tail\r\n";
    EXPECT_TRUE(judgeInPieces(rules, within, 65000));
    EXPECT_FALSE(judgeInPieces(rules, beyond, 65000));
    EXPECT_FALSE(judgeInPieces(rules, folded, 65000));
}

// The limits of one match (kMatchSteps, kMatchDepth and the JIT stack): within them a rule
// matches as it says, beyond them it counts as no match. That is what keeps a line's judgement
// short, and the verdicts show it without a clock: unbounded, the backtracking branch would end
// at last and its second branch match.
TEST(HeadRules, MatchesWithinTheLimitsAndCountsNoMatchBeyondThem) {
    const auto wordsOfLength = [](size_t length) {
        std::string words = "Subject: ";
        while (words.size() + 4 <= length)
            words += "w x ";
        return words;
    };
    struct Case {
        const char* what;
        std::string expression;
        std::string line;
        bool matches;
    };
    const Case cases[] = {
        // One pass over the longest line the rules see, backtracking once per byte.
        {"a greedy pass over 256 KiB", "^Subject: .*(lottery|viagra)$",
         "Subject: " + std::string(kMaxMatchedLine - 16, 'x') + "lottery", true},
        // A group repeated 10,000 times: PCRE2's default JIT stack gave up on it.
        {"a group repeated 10,000 times", "^Subject: (?:w |x )+$", wordsOfLength(20000), true},
        // The same group over a whole line of 256 KiB nests deeper than the limits allow.
        {"a group repeated 65,000 times", "^Subject: (?:w |x )+$", wordsOfLength(kMaxMatchedLine),
         false},
        // The first branch backtracks through some 4 million steps before it fails, and the
        // second would match: past kMatchSteps the whole expression counts as no match.
        {"a branch that backtracks without end", "^(?:(\\w+\\s?)+$|.*!)",
         std::string(20, 'a') + "!", false},
        // The same with fewer letters takes far fewer steps, and the second branch matches.
        {"the same within the steps", "^(?:(\\w+\\s?)+$|.*!)", std::string(12, 'a') + "!", true},
    };
    for (const Case& c : cases) {
        const HeadRules rules = compiled({c.expression});
        EXPECT_EQ(rules.matches(c.line), c.matches) << c.what;
    }
}

// The run's end, asked before each line: once it has come, the head counts as not matched (the
// message is kept) and nothing more is matched.
TEST(HeadJudge, StopsJudgingWhenTheRunIsOutOfTime) {
    const HeadRules rules = compiled({"^Subject: win$"});
    const std::string head = "From: a\r\nTo: b\r\nSubject: win\r\n\r\nbody\r\n";
    struct Case {
        const char* what;
        int linesInTime; // lines judged before the time is up
        bool matched;
        bool outOfTime;
        int asked; // how often the time was asked for
    };
    const Case cases[] = {
        // Time is up from the start: the matching Subject is never judged.
        {"out of time at once", 0, false, true, 1},
        // Time is up after From and To: the same.
        {"out of time before the Subject", 2, false, true, 3},
        // The Subject matched in time: nothing more is asked.
        {"matched in time", 3, true, false, 3},
    };
    for (const Case& c : cases) {
        int asked = 0;
        HeadJudge judge(rules, [&] { return ++asked > c.linesInTime; });
        judge.write(head.data(), head.size());
        EXPECT_EQ(judge.finish(), c.matched) << c.what;
        EXPECT_EQ(judge.ranOutOfTime(), c.outOfTime) << c.what;
        EXPECT_EQ(asked, c.asked) << c.what;
    }
}

// A field folded over millions of continuation lines holds no more than the bound: past it
// nothing is added, not even the space that stands for each fold.
TEST(HeadJudge, StopsUnfoldingAtTheBound) {
    // Two spaces at the end of the field would be folds added past the bound.
    const HeadRules rules = compiled({" {2}$", "^Subject: win$"});
    HeadJudge judge(rules);
    const std::string start = "X-Folded: a\r\n";
    judge.write(start.data(), start.size());
    // Continuation lines of white space alone, then ones with text, a batch at a time.
    std::string blanks, words;
    for (int i = 0; i < 4096; ++i) {
        blanks += " \r\n";
        words += "\tword\r\n";
    }
    for (int batch = 0; batch < 1000; ++batch) {
        const std::string& lines = batch % 2 == 0 ? blanks : words;
        judge.write(lines.data(), lines.size());
    }
    // Some 4 million folds: about twice the bound at most is held, for the line and the field.
    EXPECT_LT(judge.heldBytes(), 4 * kMaxMatchedLine);
    const std::string end = "Subject: lose\r\n\r\n";
    judge.write(end.data(), end.size());
    EXPECT_FALSE(judge.finish());
}

TEST(ParseSize, ReadsBytesAndBinaryUnits) {
    EXPECT_EQ(parseSize("0"), 0);
    EXPECT_EQ(parseSize("1500"), 1500);
    EXPECT_EQ(parseSize("500k"), 500L * 1024);
    EXPECT_EQ(parseSize("10M"), 10L * 1024 * 1024);
    EXPECT_EQ(parseSize("2g"), 2L * 1024 * 1024 * 1024);
    for (const char* bad : {"", "k", "-1", "1.5M", "10 M", "10MB", "99999999999999999999"})
        EXPECT_EQ(parseSize(bad), std::nullopt) << bad;
}

namespace {

// The clock of the age tests: Tue, 15 Dec 2026 23:59:32 UTC.
constexpr std::time_t kNow = 1797379172;
constexpr long kThirtyDays = 30L * 24 * 60 * 60;

HeadRules withAge(const std::vector<std::string>& expressions, DateField from,
                  long olderThan = kThirtyDays) {
    std::string error;
    auto rules = HeadRules::compile(expressions, false, error, AgeRule{olderThan, from, kNow});
    EXPECT_TRUE(rules) << error;
    return std::move(*rules);
}

struct Verdict {
    bool selected;
    std::string whyNoAge;
    bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    return out << (verdict.selected ? "selected" : "kept") << " (" << verdict.whyNoAge << ")";
}

Verdict ageVerdict(const HeadRules& rules, const std::string& head, size_t piece) {
    HeadJudge judge(rules);
    for (size_t i = 0; i < head.size(); i += piece)
        judge.write(head.data() + i, std::min(piece, head.size() - i));
    const bool selected = judge.finish();
    return {selected, judge.whyNoAge()};
}

// Dates around the clock above.
const std::string kOld = "Sun, 1 Nov 2026 00:00:00 +0000";   // 45 days before it
const std::string kNew = "Tue, 15 Dec 2026 12:00:00 +0000";  // 12 hours before it
const std::string kSoon = "Wed, 16 Dec 2026 20:00:00 +0000"; // 20 hours after it
const std::string kFar = "Fri, 18 Dec 2026 00:00:00 +0000";  // 2 days after it

const std::string kNoReceived = "it has no Received or Date field";
const std::string kNoDate = "it has no Date field";
const std::string kBadReceived = "its topmost Received field has no date that can be read";
const std::string kBadDate = "its Date field cannot be read";
const std::string kAhead = "it is dated more than a day ahead";

// `lines` continuation lines of 8,000 letters each: 30 stay under the bound a field is held to,
// 40 pass it.
std::string foldedFiller(int lines) {
    std::string filler;
    for (int i = 0; i < lines; ++i)
        filler += "\t" + std::string(8000, 'x') + "\r\n";
    return filler;
}

} // namespace

TEST(HeadJudge, DatesAMessageByItsTopmostReceivedFieldOrItsDateField) {
    const auto received = [](const std::string& date) {
        return "Received: from a.example by b.example; " + date + "\r\n";
    };
    const auto dated = [](const std::string& date) { return "Date: " + date + "\r\n"; };
    struct Case {
        DateField from;
        std::string head;
        Verdict expected;
    };
    const Case cases[] = {
        // The topmost Received field counts, not the older one below it...
        {DateField::Received, received(kOld) + received(kNew) + "Subject: x\r\n", {true, ""}},
        // ...whichever way round: a new topmost field keeps the message.
        {DateField::Received, received(kNew) + received(kOld), {false, ""}},
        // Before the Date field, whatever the Date says.
        {DateField::Received, dated(kOld) + received(kNew), {false, ""}},
        // A topmost Received field without a date: no fallback to the fields below it or Date.
        {DateField::Received,
         "Received: from a by b\r\n" + received(kOld) + dated(kOld),
         {false, kBadReceived}},
        // No Received field at all: the Date field dates the message.
        {DateField::Received, "From: x\r\n" + dated(kOld), {true, ""}},
        {DateField::Received, dated(kNew), {false, ""}},
        // Neither field, or only a Date that cannot be read.
        {DateField::Received, "From: x\r\nSubject: y\r\n", {false, kNoReceived}},
        {DateField::Received, "Date: yesterday\r\n", {false, kBadDate}},
        // Only the first Date field counts, even when it cannot be read.
        {DateField::Received, "Date: soon\r\n" + dated(kOld), {false, kBadDate}},
        // A field folded over three lines, below fields a delivery adds.
        {DateField::Received,
         "Return-Path: <a@b>\r\nDelivered-To: c@d\r\nReceived: from a.example\r\n\tby "
         "b.example with ESMTP id 1;\r\n\t" +
             kOld + "\r\n",
         {true, ""}},
        // Field names in any case, with the obsolete blanks before the colon.
        {DateField::Received, "RECEIVED : from a by b; " + kOld + "\r\n", {true, ""}},
        // Received-SPF is another field; so are fields that only look like headers in the body.
        {DateField::Received, "Received-SPF: pass; " + kOld + "\r\n", {false, kNoReceived}},
        {DateField::Received,
         "Subject: x\r\n\r\n" + received(kOld) + dated(kOld),
         {false, kNoReceived}},
        // A date more than a day ahead is a mistake: it is reported and never old.
        {DateField::Received, received(kFar), {false, kAhead}},
        // Less than a day ahead: a date like any other (a sender's clock a little fast), though
        // too young to select.
        {DateField::Received, received(kSoon), {false, ""}},
        // --age-from=date: the Date field, whatever the Received fields say.
        {DateField::Date, received(kOld) + dated(kNew), {false, ""}},
        {DateField::Date, received(kNew) + dated(kOld), {true, ""}},
        {DateField::Date, received(kOld), {false, kNoDate}},
        {DateField::Date, "Received: from a by b\r\n" + dated(kOld), {true, ""}},
        {DateField::Date, dated(kFar), {false, kAhead}},
        // A field cut at the bound has no date: the one after its last semicolon may be gone,
        // leaving an old one written to look like it. On one line, or folded over many.
        {DateField::Received,
         "Received: from a; " + kOld + std::string(300'000, ' ') + "; " + kNew + "\r\n",
         {false, kBadReceived}},
        {DateField::Received,
         "Received: from a; " + kOld + "\r\n" + foldedFiller(40) + "\t; " + kNew + "\r\n",
         {false, kBadReceived}},
        {DateField::Date, "Date: " + kOld + std::string(300'000, ' ') + "\r\n", {false, kBadDate}},
        // Folded up to just under the bound, the field is whole and dated.
        {DateField::Received,
         "Received: from a\r\n" + foldedFiller(30) + "\t; " + kOld + "\r\n",
         {true, ""}},
    };
    for (const Case& c : cases) {
        const HeadRules rules = withAge({}, c.from);
        for (const size_t piece : {size_t{1}, size_t{5}, size_t{100000}})
            EXPECT_EQ(ageVerdict(rules, c.head, piece), c.expected)
                << "piece " << piece << ", head:\n"
                << c.head;
    }
}

// The edges of the rule: an age of exactly --older-than is not above it, and a date exactly a day
// ahead still counts.
TEST(HeadJudge, SelectsOnlyAboveTheAgeAndDatesUpToADayAhead) {
    const std::string head = "Date: Tue, 15 Dec 2026 23:59:22 +0000\r\n"; // 10 s before kNow
    EXPECT_EQ(ageVerdict(withAge({}, DateField::Date, 9), head, 100), (Verdict{true, ""}));
    EXPECT_EQ(ageVerdict(withAge({}, DateField::Date, 10), head, 100), (Verdict{false, ""}));
    const std::string dayAhead = "Date: Wed, 16 Dec 2026 23:59:32 +0000\r\n";
    const std::string pastADay = "Date: Wed, 16 Dec 2026 23:59:33 +0000\r\n";
    EXPECT_EQ(ageVerdict(withAge({}, DateField::Date, 0), dayAhead, 100), (Verdict{false, ""}));
    EXPECT_EQ(ageVerdict(withAge({}, DateField::Date, 0), pastADay, 100), (Verdict{false, kAhead}));
    // A negative limit shows the edge is the date itself: a day ahead is then selected.
    EXPECT_EQ(ageVerdict(withAge({}, DateField::Date, -kMaxDateAhead - 1), dayAhead, 100),
              (Verdict{true, ""}));
}

// A rule or the age selects; a match needs no date, and one cut short by the run's end keeps the
// message however old it is.
TEST(HeadJudge, SelectsByAnExpressionOrByAge) {
    const HeadRules rules = withAge({"^Subject: win"}, DateField::Received);
    struct Case {
        std::string head;
        Verdict expected;
    };
    const Case cases[] = {
        // The expression alone: a new message, or one with no date at all.
        {"Received: x; " + kNew + "\r\nSubject: win\r\n", {true, ""}},
        {"Subject: win\r\n", {true, ""}},
        // The age alone.
        {"Received: x; " + kOld + "\r\nSubject: lose\r\n", {true, ""}},
        // Neither.
        {"Received: x; " + kNew + "\r\nSubject: lose\r\n", {false, ""}},
        {"Subject: lose\r\n", {false, kNoReceived}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ageVerdict(rules, c.head, 3), c.expected) << c.head;

    const std::string old = "Received: x; " + kOld + "\r\nSubject: lose\r\n";
    HeadJudge late(rules, [] { return true; });
    late.write(old.data(), old.size());
    EXPECT_FALSE(late.finish());
    EXPECT_TRUE(late.ranOutOfTime());
}
