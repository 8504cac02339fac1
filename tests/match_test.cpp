// The header rules unit: RFC 2047 decoding, and a head judged the same whatever pieces it arrives
// in.
#include "main.h"
#include "match.h"

#include <gtest/gtest.h>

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

TEST(ParseSize, ReadsBytesAndBinaryUnits) {
    EXPECT_EQ(parseSize("0"), 0);
    EXPECT_EQ(parseSize("1500"), 1500);
    EXPECT_EQ(parseSize("500k"), 500L * 1024);
    EXPECT_EQ(parseSize("10M"), 10L * 1024 * 1024);
    EXPECT_EQ(parseSize("2g"), 2L * 1024 * 1024 * 1024);
    for (const char* bad : {"", "k", "-1", "1.5M", "10 M", "10MB", "99999999999999999999"})
        EXPECT_EQ(parseSize(bad), std::nullopt) << bad;
}
