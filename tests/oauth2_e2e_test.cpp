// OAuth 2.0 built in, end to end: the program against a fake authorization server over TLS on
// loopback (a `custom` provider, trusted through SSL_CERT_FILE) and, for the whole path from
// --oauth2-login to a deletion, Dovecot with its oauth2 passdb checking each access token.

#include "dovecot.h"
#include "fake_authorization_server.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "syslog_catcher.h"
#include "test_ca.h"
#include "token_endpoint.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

std::string tokenJson(const std::string& access, const std::string& refresh, int expiresIn) {
    std::string json = "{\"access_token\": \"" + access + "\", \"token_type\": \"Bearer\", " +
                       "\"expires_in\": " + std::to_string(expiresIn);
    if (!refresh.empty())
        json += ", \"refresh_token\": \"" + refresh + "\"";
    return json + "}";
}

HttpAnswer oauthError(const std::string& code, int status = 400) {
    return jsonAnswer(status, "{\"error\": \"" + code + "\"}");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The token file of `user` at 127.0.0.1:`port`, as the program names it (':' escaped).
std::string tokenFile(const std::string& dir, const std::string& user, uint16_t port) {
    return dir + "/" + user + "@127.0.0.1%3A" + std::to_string(port) + ".oauth2";
}

// A provider's answers, played in order per grant (the last one again once they run out).
struct ProviderScript {
    std::mutex mutex;
    std::vector<HttpAnswer> device = {jsonAnswer(
        200, "{\"device_code\": \"dc-1\", \"user_code\": \"WDJB-MJHT\", \"verification_uri\": "
             "\"https://127.0.0.1/verify\", \"expires_in\": 600, \"interval\": 1}")};
    std::vector<HttpAnswer> devicePolls;
    std::vector<HttpAnswer> refreshes;
    std::vector<HttpAnswer> codes;
    std::map<std::string, size_t> used;
    // The query of the authorization endpoint's redirect, given the state the program sent.
    std::function<std::string(const std::string&)> redirectQuery = [](const std::string& state) {
        return "code=code-1&state=" + state;
    };

    HttpAnswer next(const std::string& kind, std::vector<HttpAnswer>& answers) {
        size_t& at = used[kind];
        if (answers.empty())
            return oauthError("unsupported_grant_type");
        return answers[std::min(at++, answers.size() - 1)];
    }

    HttpAnswer answer(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        if (request.method == "GET" && request.target.starts_with("/authorize?")) {
            const std::string query = request.target.substr(request.target.find('?') + 1);
            HttpAnswer redirect;
            redirect.status = 302;
            redirect.contentType = "text/html";
            redirect.headers.push_back("Location: " + formValue(query, "redirect_uri") + "?" +
                                       redirectQuery(formValue(query, "state")));
            return redirect;
        }
        if (request.target == "/device")
            return next("device", device);
        const std::string grant = formValue(request.body, "grant_type");
        if (grant == "urn:ietf:params:oauth:grant-type:device_code")
            return next("poll", devicePolls);
        if (grant == "refresh_token")
            return next("refresh", refreshes);
        if (grant == "authorization_code")
            return next("code", codes);
        return oauthError("unsupported_grant_type");
    }
};

// What a writer puts into the FIFO `fifo` (opened for reading, non-blocking), up to the writer's
// close; it waits for its bytes, at most `guard` in all (a hang guard: nothing comes when the
// program is wrong).
std::string readUntilClosed(int fifo, std::chrono::steady_clock::duration guard) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            giveUp - std::chrono::steady_clock::now());
        pollfd ready{fifo, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return text;
        char piece[4096];
        const ssize_t got = read(fifo, piece, sizeof piece);
        if (got > 0)
            text.append(piece, static_cast<size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return text; // the writer closed it
    }
}

class OAuth2Test : public testing::Test {
  protected:
    OAuth2Test()
        : identity(ca.issue("provider", "DNS:localhost,IP:127.0.0.1")),
          provider(identity, [this](const HttpRequest& r) { return script.answer(r); }) {}

    // The settings of the custom provider, the state folder and the trust of the tests' CA.
    std::vector<std::string> oauthArgs(bool device = true) const {
        std::vector<std::string> args = {"--oauth2=custom", "--oauth2-client-id=mailbroom-test",
                                         "--oauth2-token-url=" + provider.url("/token"),
                                         "--state-dir=" + state.path(), "--timeout=20"};
        args.push_back(device ? "--oauth2-device-url=" + provider.url("/device")
                              : "--oauth2-auth-url=" + provider.url("/authorize"));
        return args;
    }

    // The environment of a run: the tests' CA alone trusted, the home and lock folders here.
    RunOptions options(const std::map<std::string, std::string>& env = {}) const {
        RunOptions options;
        options.env = ca.trustOnlyThis();
        options.env["HOME"] = state.path();
        options.env["XDG_RUNTIME_DIR"] = state.path() + "/run";
        for (const auto& [name, value] : env)
            options.env[name] = value;
        return options;
    }

    RunResult run(std::vector<std::string> args, const std::vector<std::string>& rest,
                  const std::map<std::string, std::string>& env = {}) const {
        args.insert(args.end(), rest.begin(), rest.end());
        return runMailbroom(args, options(env));
    }

    // Requests of a grant type so far.
    size_t requestsOf(const std::string& grant) {
        size_t count = 0;
        for (const HttpRequest& request : provider.requests())
            count += formValue(request.body, "grant_type") == grant ? 1 : 0;
        return count;
    }

    // Writes a token file for `user` at `port` as --oauth2-login leaves one.
    void seedTokens(const std::string& user, uint16_t port, const std::string& refresh) const {
        const std::string path = tokenFile(state.path(), user, port);
        std::ofstream(path) << "mailbroom oauth2 1\nrefresh " << refresh << "\n";
        chmod(path.c_str(), 0600);
    }

    static void expectNoToken(const RunResult& result, const std::vector<std::string>& tokens) {
        for (const std::string& token : tokens) {
            EXPECT_EQ(result.out.find(token), std::string::npos) << token << " in " << result.out;
            EXPECT_EQ(result.err.find(token), std::string::npos) << token << " in " << result.err;
        }
    }

    TestCa ca;
    ServerIdentity identity;
    ProviderScript script;
    FakeAuthorizationServer provider;
    ScratchDir state{"oauth2"};
};

// The whole path with both bearer mechanisms: --oauth2-login by the device grant (a pending poll
// first), then a run that refreshes (the login's token lives too short to be reused) and takes
// the rotated refresh token, deleting through Dovecot, then a run on the cached token alone.
TEST_F(OAuth2Test, AuthorizedOnceThenRefreshedRotatedAndCachedThroughDovecot) {
    if (!Dovecot::available())
        GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
    for (const std::string auth : {"xoauth2", "oauthbearer"}) {
        SCOPED_TRACE(auth);
        std::filesystem::remove_all(state.path() + "/run");
        for (const auto& entry : std::filesystem::directory_iterator(state.path()))
            std::filesystem::remove_all(entry.path());
        const std::string first = "at-login-" + auth, second = "at-refreshed-" + auth;
        const std::string oldRefresh = "rt-first-" + auth, newRefresh = "rt-rotated-" + auth;
        {
            std::lock_guard lock(script.mutex);
            script.used.clear();
            script.devicePolls = {oauthError("authorization_pending"),
                                  jsonAnswer(200, tokenJson(first, oldRefresh, 30))};
            script.refreshes = {jsonAnswer(200, tokenJson(second, newRefresh, 3600))};
        }
        TokenEndpoint endpoint("unused-token", Dovecot::kUser);
        endpoint.allow(second, Dovecot::kUser);
        Dovecot dovecot(0, std::nullopt, DovecotOptions{"127.0.0.1", true, endpoint.url()});
        dovecot.seed({sampleMessage("one"), sampleMessage("two")});
        const std::vector<std::string> mailbox = {dovecot.address(), Dovecot::kUser};
        const std::vector<std::string> secrets = {first, second, oldRefresh, newRefresh};
        // The provider keeps the requests of the rows before.
        const size_t polls = requestsOf("urn:ietf:params:oauth:grant-type:device_code");
        const size_t refreshes = requestsOf("refresh_token");

        std::vector<std::string> login = oauthArgs();
        login.push_back("--oauth2-login");
        const RunResult authorized = run(login, mailbox);
        ASSERT_EQ(authorized.exitStatus, 0) << authorized.err;
        const std::string path = tokenFile(state.path(), Dovecot::kUser, dovecot.port());
        EXPECT_NE(authorized.out.find("open https://127.0.0.1/verify and enter the code WDJB-MJHT"),
                  std::string::npos)
            << authorized.out;
        EXPECT_NE(authorized.out.find("the refresh token is kept in " + path), std::string::npos)
            << authorized.out;
        EXPECT_EQ(requestsOf("urn:ietf:params:oauth:grant-type:device_code"), polls + 2);
        struct stat file {};
        ASSERT_EQ(stat(path.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        expectNoToken(authorized, secrets);

        // The refreshing run reports in JSON and, where a test may own /dev/log, to syslog.
        std::vector<std::string> deleting = oauthArgs();
        deleting.insert(deleting.end(), {"--auth=" + auth, "--report=json", "--syslog", "-d"});
        deleting.insert(deleting.end(), mailbox.begin(), mailbox.end());
        const SyslogCatcher syslog;
        const RunResult deleted = syslog.ready() ? syslog.runLogged(deleting, options())
                                                 : runMailbroom(deleting, options());
        EXPECT_EQ(deleted.exitStatus, 0) << deleted.err;
        EXPECT_NE(deleted.out.find("\"deleted\":2"), std::string::npos) << deleted.out;
        if (syslog.ready()) {
            const std::vector<std::string> logged = syslog.received();
            EXPECT_FALSE(logged.empty());
            for (const std::string& line : logged)
                for (const std::string& token : secrets)
                    EXPECT_EQ(line.find(token), std::string::npos) << line;
        }
        EXPECT_TRUE(dovecot.messages().empty());
        EXPECT_EQ(requestsOf("refresh_token"), refreshes + 1);
        const auto requests = provider.requests();
        EXPECT_EQ(formValue(requests.back().body, "refresh_token"), oldRefresh);
        EXPECT_NE(readFile(path).find("refresh " + newRefresh + "\n"), std::string::npos);
        expectNoToken(deleted, secrets);

        std::vector<std::string> counting = oauthArgs();
        counting.insert(counting.end(), {"--auth=" + auth, "-s"});
        const RunResult counted = run(counting, mailbox);
        EXPECT_EQ(counted.exitStatus, 0) << counted.err;
        EXPECT_EQ(counted.out, "Found 0 messages in mailbox\n");
        EXPECT_EQ(requestsOf("refresh_token"), refreshes + 1) << "the cached token was not reused";
        expectNoToken(counted, secrets);

        // --print-config names the provider and its settings, never a token.
        std::vector<std::string> shown = oauthArgs();
        shown.insert(shown.end(), {"--print-config", "-s"});
        const RunResult config = run(shown, mailbox);
        EXPECT_EQ(config.exitStatus, 0) << config.err;
        EXPECT_NE(config.out.find("oauth2: custom (command line)\n"), std::string::npos)
            << config.out;
        EXPECT_EQ(config.out.find("password"), std::string::npos) << config.out;
        expectNoToken(config, secrets);
    }
}

// Every answer of a refresh that gives no token, and what the run says and exits with; the POP3
// server is never reached (nothing listens on its port).
TEST_F(OAuth2Test, ARefreshWithoutATokenEndsWithItsStatusAndMessage) {
    const uint16_t port = freeLoopbackPort();
    const std::string mailbox = "127.0.0.1:" + std::to_string(port);
    HttpAnswer html = jsonAnswer(200, "<html><body>Sign in</body></html>");
    html.contentType = "text/html";
    HttpAnswer redirect = jsonAnswer(302, "");
    redirect.headers.push_back("Location: https://127.0.0.1/elsewhere");
    HttpAnswer trickle = jsonAnswer(200, tokenJson("at-slow", "", 3600));
    trickle.trickleMs = 200;
    const struct {
        const char* name;
        HttpAnswer answer;
        int status;
        std::string said;
        const char* limit = "--max-time=3"; // the exchange's bound, --max-time or --timeout
    } cases[] = {
        {"revoked", oauthError("invalid_grant"), 3,
         "the authorization for alice at 127.0.0.1 has ended: run mailbroom --oauth2-login "
         "--oauth2=custom --oauth2-client-id=mailbroom-test " +
             mailbox + " alice again\n"},
        {"client refused", oauthError("invalid_client", 401), 3,
         "127.0.0.1 refused the request for alice: invalid_client\n"},
        {"down", jsonAnswer(503, "{}"), 6, "127.0.0.1 answered HTTP status 503: try again later\n"},
        {"html", html, 6, "(HTTP status 200 with an HTML page, not JSON): try again later\n"},
        {"ten megabytes", jsonAnswer(200, std::string(10 << 20, ' ')), 6,
         "answered with more than 262144 bytes, no token reply: try again later\n"},
        {"cr lf in the token", jsonAnswer(200, tokenJson("at\\r\\nQUIT", "", 3600)), 6,
         "(an access token with bytes outside its grammar): try again later\n"},
        {"not bearer", jsonAnswer(200, "{\"access_token\": \"x\", \"token_type\": \"mac\"}"), 6,
         "(a token that is not a bearer token): try again later\n"},
        {"redirect", redirect, 6, "which is not followed from a token endpoint: try again later\n"},
        {"slow trickle past --max-time", trickle, 6, "try again later\n"},
        {"slow trickle past --timeout", trickle, 6, "try again later\n", "--timeout=2"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(script.mutex);
            script.used.clear();
            script.refreshes = {row.answer};
        }
        seedTokens("alice", port, "rt-kept");
        std::vector<std::string> args = oauthArgs();
        args.insert(args.end(), {row.limit, "-s", mailbox, "alice"});
        const RunResult result = run(args, {});
        EXPECT_EQ(result.exitStatus, row.status) << result.err;
        EXPECT_TRUE(result.err.ends_with(row.said)) << result.err;
        EXPECT_EQ(result.out, "");
        expectNoToken(result, {"rt-kept", "at-slow", "QUIT"});
        EXPECT_EQ(readFile(tokenFile(state.path(), "alice", port)),
                  "mailbroom oauth2 1\nrefresh rt-kept\n");
    }
}

// The provider unreachable, its certificate from another CA, and a mailbox never authorized.
TEST_F(OAuth2Test, NoProviderNoTrustOrNoAuthorization) {
    const uint16_t port = freeLoopbackPort();
    const std::string mailbox = "127.0.0.1:" + std::to_string(port);
    TestCa other("another CA");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool seeded;
        int status;
        std::string said;
    } cases[] = {
        {"unreachable",
         {"--oauth2-token-url=https://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/t"},
         {},
         true,
         6,
         "try again later\n"},
        {"untrusted", {}, other.trustOnlyThis(), true, 2, ""},
        {"never authorized",
         {},
         {},
         false,
         3,
         "no authorization for alice at 127.0.0.1 is kept in " + state.path() +
             ": run mailbroom --oauth2-login --oauth2=custom --oauth2-client-id=mailbroom-test " +
             mailbox + " alice first\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(tokenFile(state.path(), "alice", port));
        if (row.seeded)
            seedTokens("alice", port, "rt-kept");
        std::vector<std::string> args = oauthArgs();
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"-s", mailbox, "alice"});
        const RunResult result = run(args, {}, row.env);
        EXPECT_EQ(result.exitStatus, row.status) << result.err;
        EXPECT_TRUE(result.err.ends_with(row.said)) << result.err;
        EXPECT_NE(result.err.find(row.name == std::string("untrusted") ? "certificate" : ""),
                  std::string::npos)
            << result.err;
    }
}

// The device grant's answers while it polls: slow_down makes it wait longer and go on; an
// expired code and a refusal end the login with exit status 3 and no token file.
TEST_F(OAuth2Test, TheDeviceGrantHonoursWhatThePollsSay) {
    const uint16_t port = freeLoopbackPort();
    const std::string mailbox = "127.0.0.1:" + std::to_string(port);
    const struct {
        const char* name;
        std::vector<HttpAnswer> polls;
        int status;
        std::string said;
    } cases[] = {
        {"slow down, then tokens",
         {oauthError("slow_down"), jsonAnswer(200, tokenJson("at-1", "rt-1", 3600))},
         0,
         ""},
        {"expired",
         {oauthError("authorization_pending"), oauthError("expired_token")},
         3,
         "the code for alice at 127.0.0.1 expired before the authorization was given: run "
         "mailbroom --oauth2-login again\n"},
        {"refused",
         {oauthError("access_denied")},
         3,
         "the authorization for alice at 127.0.0.1 was refused at the provider's page\n"},
        {"no refresh token",
         {jsonAnswer(200, tokenJson("at-1", "", 3600))},
         3,
         "granted no refresh token for alice"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(tokenFile(state.path(), "alice", port));
        {
            std::lock_guard lock(script.mutex);
            script.used.clear();
            script.devicePolls = row.polls;
        }
        std::vector<std::string> args = oauthArgs();
        args.insert(args.end(), {"--oauth2-login", mailbox, "alice"});
        const RunResult result = run(args, {});
        EXPECT_EQ(result.exitStatus, row.status) << result.err;
        EXPECT_NE(result.err.find(row.said), std::string::npos) << result.err;
        EXPECT_EQ(std::filesystem::exists(tokenFile(state.path(), "alice", port)), row.status == 0);
        expectNoToken(result, {"at-1", "rt-1", "dc-1"});
    }
}

size_t keepBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The code grant with PKCE: the test plays the browser. A stand-in xdg-open hands it the URL the
// program opens; the test fetches it at the fake provider, which redirects to the program's
// loopback address, and the program exchanges the code with the verifier whose S256 challenge
// the URL carried. A redirect with another state, or with the user's refusal, ends the login.
TEST_F(OAuth2Test, TheCodeGrantTakesTheBrowsersRedirect) {
    const uint16_t port = freeLoopbackPort();
    const std::string mailbox = "127.0.0.1:" + std::to_string(port);
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> redirect;
        int status;
        std::string said;
        long page = 200; // the HTTP status of the page the browser is shown at the end
    } cases[] = {
        {"the code", [](const std::string& state) { return "code=code-1&state=" + state; }, 0, ""},
        {"another state",
         [](const std::string&) { return std::string("code=code-1&state=someone-else"); }, 3,
         "carried the wrong state: it was not the answer to this login\n", 400},
        {"refused", [](const std::string& state) { return "error=access_denied&state=" + state; },
         3, "the authorization for alice at 127.0.0.1 was refused (access_denied)\n"},
    };
    const std::string bin = state.path() + "/bin", opened = state.path() + "/opened-url";
    std::filesystem::create_directories(bin);
    // The browser the program opens: it hands the URL to the test through a FIFO.
    state.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n", 0700);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(opened);
        ASSERT_EQ(mkfifo(opened.c_str(), 0600), 0);
        // Opened before the login starts, so that the browser's write finds its reader.
        const int fifo = open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        std::filesystem::remove(tokenFile(state.path(), "alice", port));
        {
            std::lock_guard lock(script.mutex);
            script.codes = {jsonAnswer(200, tokenJson("at-code", "rt-code", 3600))};
            script.redirectQuery = row.redirect;
            script.used.clear();
        }
        const size_t asked = provider.requests().size();
        const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";
        setenv("PATH", (bin + ":" + path).c_str(), 1);
        std::vector<std::string> args = oauthArgs(false);
        args.insert(args.end(), {"--oauth2-login", mailbox, "alice"});
        auto login = std::async(std::launch::async, [&] {
            return run(args, {}, {{"DISPLAY", ":mailbroom-test"}});
        });
        const std::string url = readUntilClosed(fifo, endsWithin(20));
        close(fifo);
        setenv("PATH", path.c_str(), 1);
        ASSERT_TRUE(url.starts_with(provider.url("/authorize?"))) << url;
        CURL* browser = curl_easy_init();
        curl_easy_setopt(browser, CURLOPT_URL, url.c_str());
        curl_easy_setopt(browser, CURLOPT_CAINFO, ca.certFile().c_str());
        curl_easy_setopt(browser, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(browser, CURLOPT_WRITEFUNCTION, keepBody);
        EXPECT_EQ(curl_easy_perform(browser), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(browser, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, row.page);
        curl_easy_cleanup(browser);

        const RunResult result = login.get();
        EXPECT_EQ(result.exitStatus, row.status) << result.err;
        EXPECT_TRUE(result.err.ends_with(row.said)) << result.err;
        EXPECT_NE(result.out.find(url), std::string::npos) << "the URL is printed too";
        expectNoToken(result, {"at-code", "rt-code"});
        const auto requests = provider.requests();
        // The authorization page, and the code's exchange only when the redirect was good.
        ASSERT_EQ(requests.size(), asked + (row.status == 0 ? 2 : 1));
        if (row.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(tokenFile(state.path(), "alice", port)));
            continue;
        }
        EXPECT_EQ(readFile(tokenFile(state.path(), "alice", port)).substr(0, 35),
                  "mailbroom oauth2 1\nrefresh rt-code\n");
        const HttpRequest& exchange = requests.back();
        EXPECT_EQ(formValue(exchange.body, "code"), "code-1");
        const std::string verifier = formValue(exchange.body, "code_verifier");
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
        std::string challenge(4 * ((length + 2) / 3) + 1, '\0');
        const int encoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(challenge.data()),
                                            digest, static_cast<int>(length));
        challenge.resize(static_cast<size_t>(encoded));
        challenge.erase(challenge.find_last_not_of('=') + 1);
        for (char& c : challenge)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        const std::string query = url.substr(url.find('?') + 1);
        EXPECT_EQ(formValue(query, "code_challenge"), challenge);
        EXPECT_EQ(formValue(query, "code_challenge_method"), "S256");
        EXPECT_EQ(verifier.size(), 43u); // 32 random bytes, as RFC 7636 recommends
    }
}

// Two runs of one mailbox never refresh at once: while a login holds the mailbox's lock (its
// device grant still waiting for the user), a run of the same mailbox says so and asks the
// provider for nothing.
TEST_F(OAuth2Test, ARunWaitsForNoLoginOfTheSameMailbox) {
    const uint16_t port = freeLoopbackPort();
    const std::string mailbox = "127.0.0.1:" + std::to_string(port);
    {
        std::lock_guard lock(script.mutex);
        script.used.clear();
        script.devicePolls = {oauthError("authorization_pending")};
    }
    seedTokens("alice", port, "rt-kept");
    std::vector<std::string> login = oauthArgs();
    login.insert(login.end(), {"--oauth2-login", mailbox, "alice"});
    auto waiting = std::async(std::launch::async, [&] { return run(login, {}); });
    // Waits for the login's first poll: it holds the lock by then.
    EXPECT_TRUE(provider.awaitRequest(
        [](const HttpRequest& request) {
            return formValue(request.body, "grant_type") ==
                   "urn:ietf:params:oauth:grant-type:device_code";
        },
        endsWithin(20)));
    std::vector<std::string> counting = oauthArgs();
    counting.insert(counting.end(), {"-s", mailbox, "alice"});
    const RunResult busy = run(counting, {});
    {
        std::lock_guard lock(script.mutex);
        script.devicePolls = {oauthError("access_denied")};
    }
    EXPECT_EQ(busy.exitStatus, 6) << busy.err;
    EXPECT_NE(busy.err.find("another run holds the mailbox alice@" + mailbox), std::string::npos)
        << busy.err;
    EXPECT_EQ(requestsOf("refresh_token"), 0u);
    EXPECT_EQ(waiting.get().exitStatus, 3);
}

// An accounts run: two accounts of one Dovecot, each refreshing in its own worker, each with its
// own token file.
TEST_F(OAuth2Test, AnAccountsRunRefreshesEachAccountInItsWorker) {
    if (!Dovecot::available())
        GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
    TokenEndpoint endpoint("unused-token", Dovecot::kUser);
    endpoint.allow("at-for-alice", "alice");
    endpoint.allow("at-for-bob", "bob");
    Dovecot dovecot(0, std::nullopt, DovecotOptions{"127.0.0.1", true, endpoint.url()});
    dovecot.addUser("bob");
    dovecot.seed({sampleMessage("one")});
    {
        std::lock_guard lock(script.mutex);
        // Each refresh answers for the refresh token it was given.
        script.refreshes.clear();
    }
    // The device grant gives alice her first tokens; each refresh answers for the refresh token
    // it was given.
    FakeAuthorizationServer perUser(identity, [this](const HttpRequest& request) {
        if (request.target == "/device" || formValue(request.body, "grant_type") != "refresh_token")
            return script.answer(request);
        const std::string user = formValue(request.body, "refresh_token").substr(3);
        return jsonAnswer(200, tokenJson("at-for-" + user, "rt-" + user + "-2", 3600));
    });
    {
        std::lock_guard lock(script.mutex);
        script.devicePolls = {jsonAnswer(200, tokenJson("at-login", "rt-alice", 1))};
    }
    seedTokens("bob", dovecot.port(), "rt-bob");
    const std::string config = state.write(
        "accounts.toml",
        "[defaults]\nserver = \"" + dovecot.address() +
            "\"\nmode = \"delete\"\noauth2 = \"custom\"\noauth2-client-id = \"mailbroom-test\"\n"
            "oauth2-token-url = \"" +
            perUser.url("/token") + "\"\noauth2-device-url = \"" + perUser.url("/device") +
            "\"\nstate-dir = \"" + state.path() +
            "\"\n[alice]\nuser = \"alice\"\n"
            "[bob]\nuser = \"bob\"\nauth = \"oauthbearer\"\n");
    const RunResult login = run({"--config=" + config, "--account=alice", "--oauth2-login"}, {});
    EXPECT_EQ(login.exitStatus, 0) << login.err;
    EXPECT_NE(login.out.find("the refresh token is kept in " +
                             tokenFile(state.path(), "alice", dovecot.port())),
              std::string::npos)
        << login.out;
    const size_t asked = perUser.requests().size();
    const RunResult result =
        run({"--config=" + config, "--all-accounts", "--parallel=2", "--report=json"}, {});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(dovecot.messages().empty());
    EXPECT_EQ(perUser.requests().size(), asked + 2);
    EXPECT_NE(readFile(tokenFile(state.path(), "alice", dovecot.port())).find("rt-alice-2"),
              std::string::npos);
    EXPECT_NE(readFile(tokenFile(state.path(), "bob", dovecot.port())).find("rt-bob-2"),
              std::string::npos);
    expectNoToken(result, {"at-for-alice", "at-for-bob", "rt-alice", "rt-bob"});
    expectNoToken(login, {"at-login", "rt-alice"});
}

} // namespace

// --print-config connects to nothing, --oauth2-login's included: it shows the settings, asks the
// provider nothing and starts no login.
TEST_F(OAuth2Test, PrintConfigStartsNoLogin) {
    const std::string mailbox = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    for (const bool device : {true, false}) {
        SCOPED_TRACE(device ? "device grant" : "code grant");
        const RunResult result =
            run(oauthArgs(device), {"--oauth2-login", "--print-config", mailbox, "alice"});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_NE(result.out.find("oauth2: custom (command line)\n"), std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(provider.requests().empty());
}
