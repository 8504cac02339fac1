// The pieces of a run's report: the head tap that keeps Date, From and Subject on their way to a
// filter, the fields as a report gives them, sizes as the summary gives them, and the escaping of
// the log line.
#include "job/job.h"
#include "run/run_log.h"
#include "run/run_report.h"
#include "session/walk_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A sink that keeps what it is given, as a filter would read it.
class Kept final : public HeadSink {
  public:
    bool write(const char* data, size_t size) override {
        bytes.append(data, size);
        return true;
    }
    std::string bytes;
};

} // namespace

TEST(HeadTap, KeepsTheFieldsAndPassesEveryByteOn) {
    const std::string longValue(2000, 'y');
    struct Case {
        std::string reply; // a TOP reply as relayed: the status line first
        HeadFields fields;
    };
    const std::vector<Case> cases = {
        // The three fields, any case; the status line is not a field.
        {"+OK Subject: no\r\nDATE: d\r\nfrom: f\r\nSubject: s\r\n\r\n", {"d", "f", "s"}},
        // A folded field goes on with its continuation line.
        {"+OK\r\nSubject: one\r\n two\r\n\tthree\r\nTo: x\r\n more\r\n\r\n",
         {"", "", "one two\tthree"}},
        // The first of a field counts; the body's lines are no fields.
        {"+OK\r\nSubject: first\r\nSubject: second\r\n\r\nFrom: body\r\n", {"", "", "first"}},
        // Lines ending in LF alone, and a field without a blank after its colon.
        {"+OK\nFrom:f\nSubject:  s\n\n", {"", "f", "s"}},
        // A field longer than the limit is cut, however long it goes on: the line at the limit
        // less "Subject: ", then its continuation up to the limit.
        {"+OK\r\nSubject: " + longValue + "\r\n " + longValue + "\r\n\r\n",
         {"", "", std::string(kMaxTappedField - 9, 'y') + " " + std::string(8, 'y')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 60));
        // Whole, and a byte at a time: a line may come in pieces.
        for (const size_t piece : {c.reply.size(), size_t{1}}) {
            Kept next;
            HeadFields fields;
            HeadTap tap(next, fields);
            for (size_t at = 0; at < c.reply.size(); at += piece)
                ASSERT_TRUE(tap.write(c.reply.data() + at, std::min(piece, c.reply.size() - at)));
            EXPECT_EQ(next.bytes, c.reply);
            EXPECT_EQ(fields.date, c.fields.date);
            EXPECT_EQ(fields.from, c.fields.from);
            EXPECT_EQ(fields.subject, c.fields.subject);
        }
    }
}

TEST(ReportedField, DecodesAndCutsOnACharacterBoundary) {
    const std::string e = "\xC3\xA9"; // é: two bytes
    struct Case {
        std::string field, shown;
    };
    const std::vector<Case> cases = {
        // Plain text stays.
        {"hello", "hello"},
        // RFC 2047 words are decoded.
        {"=?ISO-8859-1?Q?caf=E9?=", "caf" + e},
        // Exactly at the limit: not cut.
        {std::string(kMaxReportedField, 'a'), std::string(kMaxReportedField, 'a')},
        // A two-byte character across the limit goes whole, not split.
        {std::string(kMaxReportedField - 1, 'a') + e + "b",
         std::string(kMaxReportedField - 1, 'a') + "..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reportedField(c.field), c.shown) << c.field;
}

TEST(SizeText, GivesBytesOrBinaryUnits) {
    struct Case {
        uint64_t bytes;
        const char* shown;
    };
    const Case cases[] = {
        {0, "0 bytes"},                    // nothing freed
        {1, "1 byte"},                     // one
        {1023, "1023 bytes"},              // below a KiB
        {1024, "1.0 KiB"},                 // a KiB
        {13002342, "12.4 MiB"},            // the summary's example
        {uint64_t{3} << 40, "3.0 TiB"},    // the largest unit
        {uint64_t{5} << 50, "5120.0 TiB"}, // beyond it: still TiB
    };
    for (const Case& c : cases)
        EXPECT_EQ(sizeText(c.bytes), c.shown) << c.bytes;
}

TEST(LogText, KeepsALogLineOneLine) {
    struct Case {
        std::string text, logged;
    };
    const std::vector<Case> cases = {
        // Plain text and UTF-8 stay.
        {"alice caf\xC3\xA9", "alice caf\xC3\xA9"},
        // Line breaks and tabs, which escapeControls leaves, are escaped here.
        {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        // A backslash is doubled, so that an escape in the text cannot pass for one of ours.
        {"a\\x0ab", "a\\\\x0ab"},
        // ESC, NUL and a C1 control.
        {std::string("\x1b[2J\0z\xC2\x9B", 8), "\\x1b[2J\\x00z\\xc2\\x9b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logText(c.text), c.logged);
}

// The record a CGI page is made from: the counts as the walk told them, the first refused DELE,
// the messages left unjudged, the refusal that ended the run and a time limit that did.
TEST(RunRecord, KeepsWhatTheWalkToldTheReport) {
    MailboxJob job;
    job.mode = Mode::Delete;
    RunReport report(job);
    EXPECT_FALSE(report.record().counted);
    report.counted(5);
    report.settled(1, FILTER_DELETE, true, nullptr);
    report.settled(2, FILTER_KEEP, false, nullptr);
    report.settled(3, FILTER_ERROR, false, nullptr);  // a refused TOP: kept
    report.settled(4, FILTER_DELETE, false, nullptr); // a refused DELE
    report.settled(5, FILTER_DELETE, false, nullptr); // not the first
    const std::string longReply = "-ERR [SYS/PERM] " + std::string(2000, 'x') + "\r\n";
    report.refusedWith(ResponseCode::SysPerm, longReply);
    report.gaveUp(true);
    const RunRecord record = report.record();
    EXPECT_TRUE(record.counted);
    EXPECT_EQ(record.count, 5);
    EXPECT_EQ(record.selected, 3u);
    EXPECT_EQ(record.deleted, 1u);
    EXPECT_EQ(record.unjudged, 1u);
    EXPECT_EQ(record.refusedDele, 4);
    EXPECT_FALSE(record.committed);
    EXPECT_TRUE(record.gaveUp);
    EXPECT_TRUE(record.runTimeUp);
    EXPECT_EQ(record.code, ResponseCode::SysPerm);
    // Cut to the record's size, and ended.
    EXPECT_EQ(std::string(record.refusal), longReply.substr(0, kMaxRecordedReply - 1));
    report.committed();
    EXPECT_TRUE(report.record().committed);
    // The JSON report names the code as before.
    EXPECT_NE(
        report.runObject({SessionOutcome::Completed, 0}).find("\"responseCode\":\"SYS/PERM\""),
        std::string::npos);
}
