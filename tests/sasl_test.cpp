#include "net/sasl.h"

#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(SaslInitialResponse, EncodesEachMechanismsFormat) {
    struct Case {
        SaslMechanism mechanism;
        const char* user;
        const char* secret;
        std::string decoded; // what the base64 must carry
    };
    const Case cases[] = {
        // RFC 4616: no authorization identity, then the user and the password.
        {SaslMechanism::Plain, "alice", "secret", "\0alice\0secret"s},
        // The format Google and Microsoft document for XOAUTH2.
        {SaslMechanism::XOAuth2, "alice@example.org", "ya29.tok",
         "user=alice@example.org\1auth=Bearer ya29.tok\1\1"},
        // RFC 7628: a GS2 header naming the user, then the bearer token.
        {SaslMechanism::OAuthBearer, "alice@example.org", "tok",
         "n,a=alice@example.org,\1auth=Bearer tok\1\1"},
        // RFC 5801: "," and "=" in the name are escaped, so that the header still parses.
        {SaslMechanism::OAuthBearer, "a,b=c", "tok", "n,a=a=2Cb=3Dc,\1auth=Bearer tok\1\1"},
    };
    for (const auto& c : cases) {
        const std::string response = saslInitialResponse(c.mechanism, c.user, c.secret);
        EXPECT_EQ(response.find_first_of("\r\n "), std::string::npos) << response;
        EXPECT_EQ(decodeBase64(response), c.decoded) << saslMechanismName(c.mechanism);
    }
    // One known encoding, so that the round trip above is not two wrongs making a right.
    EXPECT_EQ(saslInitialResponse(SaslMechanism::Plain, "tim", "tanstaaftanstaaf"),
              "AHRpbQB0YW5zdGFhZnRhbnN0YWFm"); // RFC 4616, section 4
}

TEST(SaslMechanism, ReadsTheOptionWithoutRegardToCase) {
    EXPECT_EQ(parseSaslMechanism("user"), SaslMechanism::User);
    EXPECT_EQ(parseSaslMechanism("Plain"), SaslMechanism::Plain);
    EXPECT_EQ(parseSaslMechanism("XOAUTH2"), SaslMechanism::XOAuth2);
    EXPECT_EQ(parseSaslMechanism("oauthbearer"), SaslMechanism::OAuthBearer);
    for (const char* other : {"", "login", "cram-md5", "plain ", "xoauth"})
        EXPECT_FALSE(parseSaslMechanism(other)) << other;
    EXPECT_STREQ(saslMechanismName(SaslMechanism::OAuthBearer), "OAUTHBEARER");
}

TEST(SaslErrorAnswer, IsWhatEachMechanismPrescribes) {
    EXPECT_EQ(saslErrorAnswer(SaslMechanism::OAuthBearer), "AQ=="); // a single ^A, RFC 7628
    EXPECT_EQ(saslErrorAnswer(SaslMechanism::XOAuth2), "");         // an empty response
    EXPECT_EQ(saslErrorAnswer(SaslMechanism::Plain), "*");          // cancel, RFC 5034
}

TEST(DecodeBase64, TakesOnlyWellFormedText) {
    EXPECT_EQ(decodeBase64(""), "");
    EXPECT_EQ(decodeBase64("YQ=="), "a");  // two padding characters
    EXPECT_EQ(decodeBase64("YWI="), "ab"); // one
    EXPECT_EQ(decodeBase64("YWJj"), "abc");
    EXPECT_EQ(decodeBase64("AA=="), "\0"s); // a NUL byte is data, not an end
    for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "Y=Q=", " YQ==", "YQ==\r\n", "Y!Q="})
        EXPECT_FALSE(decodeBase64(bad)) << bad;
}

TEST(ChallengeStatus, FindsTheStatusOfAnErrorChallenge) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"status":"401","schemes":"bearer","scope":"mail"})", "401"}, // Dovecot's
        {R"({"status":"invalid_token","scope":"https://mail.google.com/"})", "invalid_token"},
        {"{ \"schemes\" : \"bearer\" ,\n \"status\" : \"400\" }", "400"}, // blanks, any order
        {R"({"status":401})", "401"},                                     // a number
        {R"({"schemes":"bearer"})", std::nullopt},                        // none
        {R"({"status":"a\"b"})", std::nullopt},     // escapes: not a plain word, not shown
        {R"({"status":"<script>"})", std::nullopt}, // nothing but letters, digits, "_-."
        {R"({"status":)", std::nullopt},            // cut short
        {R"({"status":"401)", std::nullopt},        // an unclosed string
        {"{\"status\":\"" + std::string(kMaxChallengeStatus + 1, '4') + "\"}", std::nullopt},
        {"{\"status\":\"" + std::string(kMaxChallengeStatus, '4') + "\"}",
         std::string(kMaxChallengeStatus, '4')},
    };
    for (const auto& [json, status] : cases)
        EXPECT_EQ(challengeStatus(json), status) << json;
}
