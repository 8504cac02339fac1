// OAuth 2.0's pieces that take untrusted input: the provider's token and device replies, read
// strictly (a token outside its grammar never gets through); the user's settings, checked before
// anything is asked of a provider; the token file, read back as written and refused otherwise;
// and the command line's rules for --oauth2 and --oauth2-login.
#include "front/cli/command_line.h"
#include "job/oauth2_provider.h"
#include "oauth2/oauth2_reply.h"
#include "oauth2/token_store.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace {

// Checks isB64Token row by row against a table of tokens and whether each is accepted. The 16384
// and 16385 rows pin the length limit to the byte: the longest accepted token and the first
// refused one.
TEST(OAuth2Reply, AnAccessTokenIsAB64Token) {
    const struct {
        std::string token;
        bool good;
    } cases[] = {
        {"ya29.a0AfH6SMB-x_y~z+/w==", true}, // every byte of the grammar, padding at the end
        {"EwBwA8l6BAAU", true},
        {"a=", true},
        {"", false},             // empty
        {"===", false},          // padding alone
        {"a=b", false},          // padding inside
        {"abc\r\nQUIT", false},  // CR LF: a second command for the server
        {"abc def", false},      // a blank would end the SASL response
        {"abc\x01", false},      // XOAUTH2's separator
        {"tok\xc3\xa9n", false}, // not ASCII
        {std::string(16384, 'a'), true},
        {std::string(16385, 'a'), false}, // past kMaxTokenBytes
    };
    // The failure message shows only the first 40 bytes of the token, so the 16 KB rows do not
    // flood the output.
    for (const auto& row : cases)
        EXPECT_EQ(isB64Token(row.token), row.good) << row.token.substr(0, 40);
}

// readTokenReply takes the HTTP status and the body, wrapped in Secret, and sorts the reply into
// three kinds. Granted is a usable bearer token. Error is an OAuth 2.0 error whose code is itself
// well formed and comes with a status other than 500. Unusable is anything else, with a sentence
// in problem that names the status but never echoes the body.
TEST(OAuth2Reply, ATokenReplyIsReadStrictly) {
    using Kind = TokenReply::Kind;
    const struct {
        const char* name;
        long status;
        std::string body;
        Kind kind;
        std::string said; // the error code, or the problem
    } cases[] = {
        {"tokens", 200,
         R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"r t"})",
         Kind::Granted, ""},
        {"lower-case bearer, lifetime as a string", 200,
         R"({"access_token":"at","token_type":"bearer","expires_in":"60"})", Kind::Granted, ""},
        {"an error", 400, R"({"error":"invalid_grant","error_description":"AADSTS70008"})",
         Kind::Error, "invalid_grant"},
        {"an error with a quote in its code", 400, R"({"error":"bad\"code"})", Kind::Unusable,
         "HTTP status 400 without an OAuth 2.0 error"},
        {"an error with a 500", 500, R"({"error":"server_error"})", Kind::Unusable,
         "HTTP status 500 without an OAuth 2.0 error"},
        {"html", 200, "  <!DOCTYPE html><html></html>", Kind::Unusable,
         "HTTP status 200 with an HTML page, not JSON"},
        {"empty", 200, "", Kind::Unusable, "HTTP status 200 with an empty body, not JSON"},
        {"an array", 200, "[1]", Kind::Unusable, "HTTP status 200 with no JSON object"},
        {"cut short", 200, R"({"access_token":"at")", Kind::Unusable,
         "HTTP status 200 with no JSON object"},
        {"no access token", 200, R"({"token_type":"Bearer"})", Kind::Unusable, "no access token"},
        {"an access token that is a number", 200, R"({"access_token":5,"token_type":"Bearer"})",
         Kind::Unusable, "no access token"},
        {"CR LF in the access token", 200, R"({"access_token":"a\r\nb","token_type":"Bearer"})",
         Kind::Unusable, "an access token with bytes outside its grammar"},
        {"NUL in the access token", 200, R"({"access_token":"a\u0000b","token_type":"Bearer"})",
         Kind::Unusable, "an access token with bytes outside its grammar"},
        {"LF in the refresh token", 200,
         R"({"access_token":"a","token_type":"Bearer","refresh_token":"r\nr"})", Kind::Unusable,
         "a refresh token with bytes outside its grammar"},
        {"no token type", 200, R"({"access_token":"a"})", Kind::Unusable,
         "a token that is not a bearer token"},
        {"a MAC token", 200, R"({"access_token":"a","token_type":"mac"})", Kind::Unusable,
         "a token that is not a bearer token"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const TokenReply reply = readTokenReply(row.status, Secret(row.body));
        EXPECT_EQ(reply.kind, row.kind);
        // Compares the field that matters for the row's kind: error for Error rows, problem for
        // the rest. Granted rows therefore also require an empty problem.
        EXPECT_EQ(row.kind == Kind::Error ? reply.error : reply.problem, row.said);
    }
    // A lifetime far past the limit is clamped, not refused. The refresh token "r t" is read back
    // as given, blank included, even though a blank fails the access-token grammar.
    const TokenReply granted = readTokenReply(
        200, Secret(std::string_view(R"({"access_token":"at","token_type":"Bearer",)"
                                     R"("expires_in":999999999,"refresh_token":"r t"})")));
    EXPECT_EQ(granted.access.view(), "at");
    EXPECT_EQ(granted.refresh.view(), "r t");
    EXPECT_EQ(granted.expiresIn, kMaxTokenLifetimeSeconds); // a day at most
}

// readDeviceReply returns whether the reply was read, fills device on success, and otherwise sets
// problem. For a provider error, problem is the code followed by its description in parentheses.
TEST(OAuth2Reply, ADeviceReplyIsReadStrictly) {
    // Left open without its closing brace, so a row can append more fields before closing the
    // object.
    const std::string good = R"({"device_code":"dc","user_code":"ABCD","verification_uri":)"
                             R"("https://microsoft.com/devicelogin","expires_in":900)";
    const struct {
        const char* name;
        long status;
        std::string body;
        bool read;
        std::string problem;
    } cases[] = {
        {"Microsoft's", 200, good + R"(,"interval":5,"message":"To sign in..."})", true, ""},
        {"Google's verification_url", 200,
         R"({"device_code":"dc","user_code":"A","verification_url":"https://g.co/x","expires_in":1})",
         true, ""},
        {"an error", 400, R"({"error":"invalid_client","error_description":"no such app"})", false,
         "invalid_client (no such app)"},
        {"a plain http URI", 200,
         R"({"device_code":"dc","user_code":"A","verification_uri":"http://x","expires_in":9})",
         false,
         "no device code, user code, https:// verification URI and lifetime of plain "
         "visible text"},
        {"escape codes in the user code", 200,
         R"({"device_code":"dc","user_code":"\u001b[2J","verification_uri":"https://x","expires_in":9})",
         false,
         "no device code, user code, https:// verification URI and lifetime of plain "
         "visible text"},
        {"no lifetime", 200,
         R"({"device_code":"dc","user_code":"A","verification_uri":"https://x"})", false,
         "no device code, user code, https:// verification URI and lifetime of plain visible "
         "text"},
        {"html", 200, "<html>", false, "HTTP status 200 with an HTML page, not JSON"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        DeviceAuthorization device;
        std::string problem;
        EXPECT_EQ(readDeviceReply(row.status, Secret(row.body), device, problem), row.read);
        // On success problem must stay empty, so an accepted reply leaves no stray message behind.
        EXPECT_EQ(problem, row.problem);
    }
}

// checkOAuth2Settings returns an empty string for settings it accepts and one sentence for those
// it refuses. Each bad case is a copy of a good one with a single field changed, so every refusal
// traces back to that field alone.
TEST(OAuth2Settings, SettingsThatGoTogether) {
    // Builds settings with only a provider and a client id, leaving every optional field unset.
    const auto settings = [](OAuth2Provider provider, const std::string& id) {
        OAuth2Settings s;
        s.provider = provider;
        s.clientId = id;
        return s;
    };
    OAuth2Settings custom = settings(OAuth2Provider::Custom, "id");
    custom.tokenUrl = "https://auth.example/token";
    custom.deviceUrl = "https://auth.example/device";
    OAuth2Settings noToken = custom;
    noToken.tokenUrl.reset();
    OAuth2Settings plainUrl = custom;
    plainUrl.tokenUrl = "http://auth.example/token";
    OAuth2Settings userInUrl = custom;
    userInUrl.tokenUrl = "https://evil.example@auth.example/token";
    OAuth2Settings googleWithUrl = settings(OAuth2Provider::Google, "id");
    googleWithUrl.tokenUrl = "https://auth.example/token";
    OAuth2Settings tenant = settings(OAuth2Provider::Microsoft, "id");
    tenant.tenant = "contoso.onmicrosoft.com";
    OAuth2Settings badTenant = tenant;
    badTenant.tenant = "../common";
    OAuth2Settings googleTenant = settings(OAuth2Provider::Google, "id");
    googleTenant.tenant = "common";
    OAuth2Settings newline = settings(OAuth2Provider::Google, "id");
    // A CR LF inside the scope would split a request line or header. Control characters are
    // refused outright.
    newline.scope = "https://mail.google.com/\r\nX: y";
    const struct {
        const char* name;
        OAuth2Settings settings;
        std::string why;
    } cases[] = {
        {"none", OAuth2Settings{}, ""},
        {"google", settings(OAuth2Provider::Google, "id"), ""},
        {"custom", custom, ""},
        {"microsoft in a tenant", tenant, ""},
        {"no client id", settings(OAuth2Provider::Google, ""),
         "--oauth2 needs --oauth2-client-id: the id of the application registered with the "
         "provider"},
        {"custom without a token URL", noToken,
         "--oauth2 custom needs --oauth2-token-url and --oauth2-device-url or --oauth2-auth-url"},
        {"an http URL", plainUrl,
         "--oauth2-auth-url, --oauth2-device-url and --oauth2-token-url need https:// URLs"},
        {"a user in the URL", userInUrl,
         "--oauth2-auth-url, --oauth2-device-url and --oauth2-token-url need https:// URLs"},
        {"a preset with a URL", googleWithUrl,
         "--oauth2-auth-url, --oauth2-device-url and --oauth2-token-url are for --oauth2 "
         "custom: the presets know their endpoints"},
        {"a tenant outside its grammar", badTenant,
         "--oauth2-tenant is for microsoft: common, organizations, consumers, or a directory's "
         "name or id"},
        {"a tenant for google", googleTenant,
         "--oauth2-tenant is for microsoft: common, organizations, consumers, or a directory's "
         "name or id"},
        {"a line break in the scope", newline,
         "--oauth2-scope needs at most 2048 bytes and no control characters"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(checkOAuth2Settings(row.settings, "--oauth2-"), row.why) << row.name;

    // oauth2Endpoints derives URLs and scope from the settings. For Microsoft, the tenant is
    // placed between the host and /oauth2/v2.0/devicecode. The scope adds offline_access, the
    // standard OAuth 2.0 scope for asking for a refresh token.
    const OAuth2Endpoints microsoft = oauth2Endpoints(tenant);
    EXPECT_EQ(microsoft.deviceUrl,
              "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/devicecode");
    EXPECT_EQ(microsoft.scope, "https://outlook.office.com/POP.AccessAsUser.All offline_access");
    const OAuth2Endpoints google = oauth2Endpoints(settings(OAuth2Provider::Google, "id"));
    EXPECT_EQ(google.deviceUrl, ""); // its device flow refuses Gmail's scope: the code grant
    EXPECT_EQ(google.scope, "https://mail.google.com/");
    // A custom provider is named by the host of its URLs.
    EXPECT_EQ(oauth2ProviderName(custom), "auth.example");
}

// Gives each test its own scratch folder. path() joins a name to it, defaulting to alice.oauth2.
class TokenFileTest : public testing::Test {
  protected:
    std::string path(const std::string& name = "alice.oauth2") const {
        return dir.path() + "/" + name;
    }
    ScratchDir dir{"tokens"};
};

TEST_F(TokenFileTest, ReadsBackWhatItWrote) {
    StoredTokens tokens;
    tokens.refresh.assign("0.AXoA refresh with blanks");
    tokens.access.assign("ya29.token==");
    tokens.accessExpires = 1800000000;
    std::string error;
    // The sub folder does not exist beforehand, so writeTokenFile creates it. Both the folder and
    // the file path are passed in.
    ASSERT_TRUE(writeTokenFile(dir.path() + "/sub", dir.path() + "/sub/a.oauth2", tokens, error))
        << error;
    // Both stat structs are zero-initialised before stat fills them.
    struct stat file {
    }, folder{};
    ASSERT_EQ(stat((dir.path() + "/sub/a.oauth2").c_str(), &file), 0);
    ASSERT_EQ(stat((dir.path() + "/sub").c_str(), &folder), 0);
    // Masking with 0777 keeps only the permission bits. File type and setuid bits are ignored.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    StoredTokens read;
    ASSERT_EQ(readTokenFile(dir.path() + "/sub/a.oauth2", read, error), TokenFileRead::Ok) << error;
    EXPECT_EQ(read.refresh.view(), tokens.refresh.view());
    EXPECT_EQ(read.access.view(), tokens.access.view());
    EXPECT_EQ(read.accessExpires, tokens.accessExpires);
    // A file that is absent is reported as Missing, a result distinct from Failed.
    EXPECT_EQ(readTokenFile(path("missing"), read, error), TokenFileRead::Missing);
    // Example: "a/../b@h:110" becomes "a%2F..%2Fb@h%3A110.oauth2". '/' turns into %2F and ':' into
    // %3A, while '.' and '@' stay. The result is one path component that cannot reach outside the
    // folder.
    EXPECT_EQ(tokenFileName("a/../b@h:110"), "a%2F..%2Fb@h%3A110.oauth2");
}

// From the rows, the accepted layout is a header line, a "refresh TOKEN" line, and at most one
// "access TIME TOKEN" line, each ending in a line feed. Every row must yield Failed with an error
// containing the row's fragment.
TEST_F(TokenFileTest, RefusesAFileItDidNotWrite) {
    const std::string header = "mailbroom oauth2 1\n";
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
        std::string said;
    } cases[] = {
        {"open to others", header + "refresh r\n", 0644, "chmod"},
        {"another format", "mailbroom oauth2 2\nrefresh r\n", 0600, "line 1 is not"},
        {"no refresh token", header, 0600, "line 2 is not a refresh token"},
        {"an empty refresh token", header + "refresh \n", 0600, "line 2 is not a refresh token"},
        {"a control byte in it", header + "refresh r\x1b[2J\n", 0600,
         "line 2 is not a refresh token"},
        {"no line end", header + "refresh r", 0600, "line 2 is not a refresh token"},
        {"a bad access token", header + "refresh r\naccess 5 a b\n", 0600,
         "line 3 is not a time and an access token"},
        {"no expiry", header + "refresh r\naccess token\n", 0600,
         "line 3 is not a time and an access token"},
        {"more lines", header + "refresh r\naccess 5 t\nmore\n", 0600,
         "line 3 is not a cached access token, or more follows"},
        {"too large", header + "refresh " + std::string(kMaxTokenFileBytes, 'r') + "\n", 0600,
         "larger than this program writes one"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The file is rewritten on each pass under the same name. The chmod after it sets the
        // row's mode outright, so 0644 holds however the file was created.
        const std::string file = dir.write("t.oauth2", row.content, row.mode);
        chmod(file.c_str(), row.mode);
        StoredTokens tokens;
        std::string error;
        EXPECT_EQ(readTokenFile(file, tokens, error), TokenFileRead::Failed);
        EXPECT_NE(error.find(row.said), std::string::npos) << error;
        // The too-large row fills its token with 'r'. A run of them in the error would mean token
        // bytes reached the message.
        EXPECT_EQ(error.find("rrrr"), std::string::npos) << "a token in the message";
    }
}

// Puts the program name in front as argv[0], so the rows list only the options and arguments.
CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "mailbroom");
    return parseCommandLine(static_cast<int>(args.size()), args.data());
}

// Each row is parsed, and the resulting error must match exactly; an empty error means the command
// line is accepted. The first row is accepted with no password argument at all.
TEST(OAuth2CommandLine, TheOptionsThatGoWithOAuth2) {
    const struct {
        std::vector<const char*> args;
        std::string error;
    } cases[] = {
        {{"--oauth2=google", "--oauth2-client-id=x", "-s", "h", "u"}, ""}, // no password
        {{"--oauth2=google", "--oauth2-client-id=x", "--oauth2-login", "h", "u"}, ""},
        {{"--oauth2=yahoo", "-s", "h", "u"}, "--oauth2 needs one of google, microsoft, custom"},
        {{"--oauth2=google", "-s", "h", "u"},
         "--oauth2 needs --oauth2-client-id: the id of the application registered with the "
         "provider"},
        {{"--oauth2=google", "--oauth2-client-id=x", "--password-file=f", "-s", "h", "u"},
         "--oauth2 brings its own access token: leave out --password-file, --password-env and "
         "--password-command"},
        {{"--oauth2=google", "--oauth2-client-id=x", "--auth=plain", "-s", "h", "u"},
         "--oauth2 logs in with --auth=xoauth2 (the default) or --auth=oauthbearer"},
        {{"--oauth2=google", "--oauth2-client-id=x", "--oauth2-login", "-d", "h", "u"},
         "--oauth2-login only authorizes the mailbox: it goes with none of -s, -d and "
         "--server-info"},
        {{"--oauth2-login", "h", "u"}, "--oauth2-login needs --oauth2=PROVIDER and its options"},
        {{"--oauth2=google", "--oauth2-client-id=x", "-s", "h", "u", "--quiet"},
         "--quiet comes after the password: options go before the server argument"},
    };
    // On failure, the message shows the row's first two arguments to identify it. Every row has at
    // least three, so args[1] always exists.
    for (const auto& row : cases)
        EXPECT_EQ(parse(row.args).error, row.error) << row.args[0] << " " << row.args[1];
}

} // namespace
