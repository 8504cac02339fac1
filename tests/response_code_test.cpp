// Response codes read from untrusted refusals: only a well-formed bracket right after "-ERR "
// counts, in any case, and only a few codes change what a run does.
#include "session/response_code.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CodeCase {
    const char* reply;
    ResponseCode code;
};

const CodeCase kCodeCases[] = {
    // The five codes, as servers send them.
    {"-ERR [IN-USE] Mailbox is locked by another POP3 session\r\n", ResponseCode::InUse},
    {"-ERR [LOGIN-DELAY] Wait 15 minutes\r\n", ResponseCode::LoginDelay},
    {"-ERR [SYS/TEMP] Temporary failure\r\n", ResponseCode::SysTemp},
    {"-ERR [SYS/PERM] Mailbox is damaged\r\n", ResponseCode::SysPerm},
    {"-ERR [AUTH] Authentication failed.\r\n", ResponseCode::Auth},
    // Codes are case-insensitive.
    {"-ERR [in-use] locked\r\n", ResponseCode::InUse},
    {"-ERR [Sys/Temp] later\r\n", ResponseCode::SysTemp},
    {"-ERR [login-DELAY]\r\n", ResponseCode::LoginDelay},
    // The code may end the line, with CRLF, a bare LF, or nothing (a cut line).
    {"-ERR [IN-USE]\r\n", ResponseCode::InUse},
    {"-ERR [IN-USE]\n", ResponseCode::InUse},
    {"-ERR [IN-USE]", ResponseCode::InUse},
    // A deeper level of a known code is read as the code (RFC 2449, section 8).
    {"-ERR [IN-USE/SHARED] held\r\n", ResponseCode::InUse},
    {"-ERR [SYS/TEMP/DISK] full\r\n", ResponseCode::SysTemp},
    // A code that only starts like a known one is another code.
    {"-ERR [IN-USER] x\r\n", ResponseCode::None},
    {"-ERR [SYS/TEMPORARY] x\r\n", ResponseCode::None},
    {"-ERR [AUTHX] x\r\n", ResponseCode::None},
    // SYS alone, and unknown codes, change nothing.
    {"-ERR [SYS] x\r\n", ResponseCode::None},
    {"-ERR [SYS/OTHER] x\r\n", ResponseCode::None},
    {"-ERR [UTF8] x\r\n", ResponseCode::None},
    // The bracket must follow "-ERR " at once.
    {"-ERR  [IN-USE] two spaces\r\n", ResponseCode::None},
    {"-ERR[IN-USE] no space\r\n", ResponseCode::None},
    {"-ERR locked [IN-USE]\r\n", ResponseCode::None},
    {"-err [IN-USE] the status indicator is upper case\r\n", ResponseCode::None},
    // Positive replies carry no refusal code.
    {"+OK [IN-USE]\r\n", ResponseCode::None},
    // Malformed brackets: unclosed, empty, empty levels, characters outside the code's alphabet,
    // something glued on after "]".
    {"-ERR [IN-USE locked\r\n", ResponseCode::None},
    {"-ERR []\r\n", ResponseCode::None},
    {"-ERR [/IN-USE]\r\n", ResponseCode::None},
    {"-ERR [SYS//TEMP]\r\n", ResponseCode::None},
    {"-ERR [SYS/TEMP/]\r\n", ResponseCode::None},
    {"-ERR [IN USE]\r\n", ResponseCode::None},
    {"-ERR [IN-USE\r\n]\r\n", ResponseCode::None},
    {"-ERR [IN-\xc3\xbcSE]\r\n", ResponseCode::None},
    {"-ERR [IN-USE]] x\r\n", ResponseCode::None},
    {"-ERR [IN-USE]locked\r\n", ResponseCode::None},
    // Nothing at all.
    {"", ResponseCode::None},
    {"-ERR", ResponseCode::None},
    {"-ERR [", ResponseCode::None},
};

TEST(ResponseCode, ReadsOnlyWellFormedCodes) {
    for (const CodeCase& c : kCodeCases)
        EXPECT_EQ(responseCodeOf(c.reply), c.code) << c.reply;
}

// The bracket is read no further than kMaxResponseCode bytes: a known code with deeper levels
// up to that length counts, one byte more is no code.
TEST(ResponseCode, ABracketThatRunsOnIsNoCode) {
    const std::string fits = "IN-USE/" + std::string(kMaxResponseCode - 8, 'X'); // "]" is the 64th
    EXPECT_EQ(responseCodeOf("-ERR [" + fits + "] x\r\n"), ResponseCode::InUse);
    EXPECT_EQ(responseCodeOf("-ERR [" + fits + "X] x\r\n"), ResponseCode::None);
    EXPECT_EQ(responseCodeOf("-ERR [IN-USE/" + std::string(100000, 'X')), ResponseCode::None);
}

// A NUL ends the reply as the session reads it; inside the view it is outside the alphabet.
TEST(ResponseCode, ANulInTheBracketIsNoCode) {
    EXPECT_EQ(responseCodeOf(std::string_view("-ERR [IN\0USE] x", 15)), ResponseCode::None);
}

TEST(ResponseCode, OnlyInUseLoginDelayAndSysTempSayTryLater) {
    const std::pair<ResponseCode, bool> cases[] = {
        {ResponseCode::InUse, true},   {ResponseCode::LoginDelay, true},
        {ResponseCode::SysTemp, true}, {ResponseCode::SysPerm, false},
        {ResponseCode::Auth, false},   {ResponseCode::None, false},
    };
    for (const auto& [code, tryLater] : cases) {
        EXPECT_EQ(saysTryLater(code), tryLater) << static_cast<int>(code);
        // Every code but None is explained, and the explanation names it in brackets.
        EXPECT_EQ(explanationOf(code).empty(), code == ResponseCode::None);
        EXPECT_EQ(explanationOf(code).ends_with(": try again later"), tryLater);
    }
}

} // namespace
