/*
 * Runs the two interactive OAuth 2.0 logins. deviceGrant asks the provider for a device code,
 * prints where the user enters it, then polls the token endpoint until the provider grants,
 * refuses or fails, or the code expires. codeGrant listens on a loopback port, prints and tries to
 * open the authorization address with a PKCE challenge and a random state, waits for the browser's
 * redirect carrying the code, checks the state and trades the code and verifier for tokens. Both
 * end in postTokenRequest, which fills `tokens` and sorts failures into OAuth2End values.
 */
#include "oauth2/oauth2_grant.h"

#include "base/base64.h"
#include "base/text.h"
#include "judge/shell_words.h"
#include "net/https_post.h"
#include "system/descriptor.h"
#include "system/subprocess.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sleeps `seconds`, or until `until` when that comes first; false when `until` has passed.
bool sleepWithin(long seconds, const Deadline& until) {
    // Example: 5 seconds become 5000 ms; with 2000 ms left of `until` the wait is 2000 ms and the
    // result false, since `until` has then passed. With no deadline set the full wait is slept and
    // the result is true.
    int left = static_cast<int>(seconds * 1000);
    if (until.isSet())
        left = std::min(left, until.remainingMilliseconds());
    if (left <= 0)
        return false;
    // poll with no descriptors: a plain, restartable wait on the monotonic clock.
    poll(nullptr, 0, left);
    return !until.hasPassed();
}

std::string expiredMessage(const OAuth2Context& context) {
    return "the code for " + context.user + " at " + context.provider +
           " expired before the authorization was given: run mailbroom --oauth2-login again";
}

// base64url without padding (RFC 7636, appendix A).
std::string base64Url(std::string_view bytes) {
    // Standard base64 made URL-safe: '+' and '/' swapped for '-' and '_', trailing '=' removed, so
    // 32 bytes give 43 characters and 16 give 22.
    std::string text = encodeBase64(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

std::string randomText(size_t bytes) {
    std::string random(bytes, '\0');
    // Empty on a failure of the random source, which codeGrant treats as a failed start.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(bytes)) != 1)
        return {};
    return base64Url(random);
}

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // The raw digest bytes, 32 for SHA-256, not hex: base64Url turns them into the PKCE challenge.
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string escaped(std::string_view text) {
    Secret form;
    // Reuses the form-field escaping for query-string values of the authorization address; the
    // Secret is only a buffer here.
    appendFormValue(form, text);
    return std::string(form.view());
}

// One value of a query string, decoded; nothing when it is missing or badly escaped.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    // Pairs are split at '&', and the first one whose name before '=' matches decides: a pair
    // without '=' is passed over, and a bad escape in the matching one gives nothing even if a
    // later pair would have read. '+' becomes a space and %XX its byte, so 'a%3Db+c' decodes as
    // 'a=b c'.
    for (size_t at = 0; at <= query.size();) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        at = end + 1;
        if (pair.substr(0, pair.find('=')) != name || pair.find('=') == std::string_view::npos)
            continue;
        std::string value;
        const std::string_view raw = pair.substr(name.size() + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value += ' ';
            } else if (raw[i] != '%') {
                value += raw[i];
            } else if (i + 2 < raw.size() + 0 && hexValue(raw[i + 1]) >= 0 &&
                       hexValue(raw[i + 2]) >= 0) {
                value += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
                i += 2;
            } else {
                return std::nullopt;
            }
        }
        return value;
    }
    return std::nullopt;
}

bool isVisibleText(std::string_view text) {
    // Non-empty printable ASCII without spaces and no longer than kMaxShownProviderText, so that a
    // code or error from the redirect can go into a form or a message as it is.
    return !text.empty() && text.size() <= kMaxShownProviderText &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c <= 0x7e; });
}

// Opens `url` in the user's browser when there is a display for one: xdg-open, found on PATH,
// its standard streams on /dev/null. The login holds the process while it waits for the
// redirect; when it lets it go, one still running is sent SIGTERM, and it is waited for, so that
// it leaves no zombie behind. Nothing when there is no display or no xdg-open.
Subprocess openBrowser(const std::string& url) {
    Subprocess browser;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Without X11 or Wayland display settings no browser could show; the empty Subprocess then
    // stands for no browser.
    if ((x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0'))
        return browser;
    const std::string& path = programPath("xdg-open");
    const Descriptor nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
    // Descriptors 0 to 2 come back only when a standard stream was closed; then no browser is
    // started.
    if (path.empty() || !nothing.isOpen() || nothing.get() <= STDERR_FILENO)
        return browser;
    StartOptions options;
    options.input = options.output = options.errors = nothing.get();
    options.endSignal = SIGTERM;
    const std::string program = "xdg-open";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
    browser.spawn(path.c_str(), argv, options);
    return browser;
}

// The loopback listener of the redirect.
Descriptor listenOnLoopback(uint16_t& port) {
    Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port zero in the address lets the kernel pick a free port; getsockname reads back which one,
    // and only then is `port` set.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener.isOpen() ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Descriptor();
    port = ntohs(address.sin_port);
    return listener;
}

// Reads one request's head from `client`, within kRedirectRequestSeconds and
// kMaxRedirectRequestBytes; empty when none came whole.
std::string readRequestHead(const Descriptor& client) {
    const Deadline limit = Deadline::after(kRedirectRequestSeconds);
    std::string head;
    char chunk[2048];
    // One deadline covers the whole head, so a client sending a byte at a time cannot stretch it;
    // a head that reaches kMaxRedirectRequestBytes without its blank line is dropped.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRedirectRequestBytes) {
        pollfd ready{client.get(), POLLIN, 0};
        if (poll(&ready, 1, limit.remainingMilliseconds()) <= 0)
            return {};
        const ssize_t n = recv(client.get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        head.append(chunk, static_cast<size_t>(n));
    }
    return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

void answer(const Descriptor& client, std::string_view status, std::string_view text) {
    const std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>mailbroom"
                             "</title></head><body><p>" +
                             std::string(text) + "</p></body></html>\n";
    const std::string response = "HTTP/1.1 " + std::string(status) +
                                 "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
    // MSG_NOSIGNAL keeps a browser that already closed the connection from raising SIGPIPE;
    // whether the send succeeds does not change the login's result.
    send(client.get(), response.data(), response.size(), MSG_NOSIGNAL);
}

// Waits for the redirect: the first GET of "/" (a browser may ask for other paths first, such as
// its icon, which get a 404). Its query string, or nothing when `until` passes first.
std::optional<std::string> takeRedirect(const Descriptor& listener, const Deadline& until,
                                        Descriptor& client) {
    for (;;) {
        pollfd ready{listener.get(), POLLIN, 0};
        // The wait is on the listener only and counts against `until` each time, so stray requests
        // never extend it; an interrupted poll is simply retried.
        const int waited = poll(&ready, 1, until.remainingMilliseconds());
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited <= 0)
            return std::nullopt;
        client.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.isOpen())
            continue;
        const std::string head = readRequestHead(client);
        const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
        constexpr std::string_view kGet = "GET /";
        const size_t target = line.find(' ', kGet.size());
        // Only 'GET / ' or 'GET /?...' is taken: target is the space ending the request target, so
        // '/favicon.ico' fails both checks.
        if (!line.starts_with(kGet) || target == std::string_view::npos ||
            (line[kGet.size()] != '?' && kGet.size() != target)) {
            // An empty head, where nothing whole came in time, gets no answer.
            if (!head.empty())
                answer(client, "404 Not Found", "Not here.");
            continue;
        }
        const std::string_view path = line.substr(kGet.size() - 1, target - kGet.size() + 1);
        // For 'GET /?code=x&state=y HTTP/1.1', target is 20 and path '/?code=x&state=y'; dropping
        // its first two characters leaves the query. For 'GET / HTTP/1.1' path is '/' and the
        // result is empty.
        return std::string(path.substr(std::min(path.size(), size_t{2})));
    }
}

} // namespace

OAuth2End deviceGrant(const OAuth2Context& context, FILE* out, TokenReply& tokens,
                      std::string& message) {
    Secret form;
    appendFormField(form, "client_id", context.settings.clientId);
    if (!context.endpoints.scope.empty())
        appendFormField(form, "scope", context.endpoints.scope);
    HttpsReply http;
    if (const OAuth2End end =
            postProviderForm(context, context.endpoints.deviceUrl, form, http, message);
        end != OAuth2End::Ok)
        return end;
    DeviceAuthorization device;
    std::string problem;
    if (!readDeviceReply(http.status, http.body, device, problem)) {
        message = context.provider + " gave no device code (" + problem + ")";
        // A 200 that could not be read counts as the provider's malfunction, worth retrying; any
        // other status means it turned the request down.
        return http.status == 200 ? OAuth2End::Unreachable : OAuth2End::Refused;
    }
    http.body.clear();
    std::fprintf(out, "To authorize mailbroom for %s at %s, open %s and enter the code %s\n",
                 context.user.c_str(), context.provider.c_str(), device.verificationUri.c_str(),
                 device.userCode.c_str());
    if (!device.verificationUriComplete.empty())
        std::fprintf(out, "(or open %s)\n", device.verificationUriComplete.c_str());
    std::fflush(out);
    // The code's own lifetime, cut short by the run's --max-time when that ends first.
    const Deadline until =
        Deadline::after(static_cast<int>(device.expiresIn)).earlier(context.until);
    // The provider's interval is kept between kMinPollSeconds and kMaxPollSeconds; the sleep comes
    // before each poll, so the first request also waits one interval.
    long interval = std::clamp(device.interval, kMinPollSeconds, kMaxPollSeconds);
    for (;;) {
        if (!sleepWithin(interval, until)) {
            message = expiredMessage(context);
            return OAuth2End::Refused;
        }
        Secret poll;
        appendFormField(poll, "grant_type", "urn:ietf:params:oauth:grant-type:device_code");
        appendFormField(poll, "device_code", device.deviceCode.view());
        const OAuth2End end =
            postTokenRequest(context, context.endpoints.tokenUrl, std::move(poll), tokens, message);
        // Ok, and failures other than a refusal, end the wait at once; only refusals carry the
        // device flow's waiting codes.
        if (end != OAuth2End::Refused)
            return end;
        if (tokens.error == "authorization_pending")
            continue;
        if (tokens.error == "slow_down") {
            // slow_down lengthens every later interval by kSlowDownSeconds, never beyond
            // kMaxPollSeconds.
            interval = std::min(interval + kSlowDownSeconds, kMaxPollSeconds);
            continue;
        }
        if (tokens.error == "expired_token")
            message = expiredMessage(context);
        else if (tokens.error == "access_denied")
            message = "the authorization for " + context.user + " at " + context.provider +
                      " was refused at the provider's page";
        // Other error codes keep the message postTokenRequest wrote.
        return OAuth2End::Refused;
    }
}

OAuth2End codeGrant(const OAuth2Context& context, FILE* out, TokenReply& tokens,
                    std::string& message) {
    uint16_t port = 0;
    const Descriptor listener = listenOnLoopback(port);
    // 32 random bytes make the 43-character verifier RFC 7636 recommends; the state, 16.
    constexpr size_t kVerifierBytes = 32, kStateBytes = 16;
    const Secret verifier(randomText(kVerifierBytes));
    const std::string state = randomText(kStateBytes);
    // Any of the three failing ends the login as Usage before anything is printed or sent.
    if (!listener.isOpen() || verifier.empty() || state.empty()) {
        message = "cannot listen on 127.0.0.1 for the browser's redirect";
        return OAuth2End::Usage;
    }
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string& base = context.endpoints.authUrl;
    std::string url =
        base + (base.find('?') == std::string::npos ? "?" : "&") +
        "response_type=code&client_id=" + escaped(context.settings.clientId) +
        "&redirect_uri=" + escaped(redirect) +
        (context.endpoints.scope.empty() ? std::string()
                                         : "&scope=" + escaped(context.endpoints.scope)) +
        "&state=" + state + "&code_challenge=" + base64Url(sha256(verifier.view())) +
        "&code_challenge_method=S256";
    if (context.endpoints.asksOffline)
        url += "&access_type=offline&prompt=consent";
    std::fprintf(out, "To authorize mailbroom for %s at %s, open this address in a browser:\n%s\n",
                 context.user.c_str(), context.provider.c_str(), url.c_str());
    std::fflush(out);
    // Held until codeGrant returns, so an xdg-open still running is stopped only after the whole
    // exchange.
    const Subprocess browser = openBrowser(url);
    Descriptor client;
    const auto query = takeRedirect(
        listener, Deadline::after(kRedirectWaitSeconds).earlier(context.until), client);
    if (!query) {
        message = "no browser came back to " + redirect +
                  " in time: run mailbroom --oauth2-login "
                  "again";
        return OAuth2End::Refused;
    }
    const auto gotState = queryValue(*query, "state");
    const auto error = queryValue(*query, "error");
    // The code is a credential until it is exchanged: held as one.
    std::optional<Secret> code;
    if (auto text = queryValue(*query, "code"))
        code.emplace(std::move(*text));
    // The state is checked before anything else of the query, so an error or code from a redirect
    // this login did not start is neither reported nor exchanged.
    if (!gotState || *gotState != state) {
        answer(client, "400 Bad Request", "This is not the answer mailbroom waited for.");
        message = "the redirect to " + redirect + " carried the wrong state: it was not the " +
                  "answer to this login";
        return OAuth2End::Refused;
    }
    if (error || !code || !isVisibleText(code->view())) {
        answer(client, "200 OK", "mailbroom was not authorized. You may close this page.");
        message = "the authorization for " + context.user + " at " + context.provider +
                  " was refused" +
                  (error && isVisibleText(*error) ? " (" + *error + ")" : std::string());
        return OAuth2End::Refused;
    }
    Secret grant;
    appendFormField(grant, "grant_type", "authorization_code");
    appendFormField(grant, "code", code->view());
    appendFormField(grant, "redirect_uri", redirect);
    appendFormField(grant, "code_verifier", verifier.view());
    const OAuth2End end =
        postTokenRequest(context, context.endpoints.tokenUrl, std::move(grant), tokens, message);
    // The browser is answered only after the token exchange, so its page tells whether the
    // authorization really worked.
    answer(client, "200 OK",
           end == OAuth2End::Ok ? "mailbroom is authorized. You may close this page."
                                : "mailbroom was not authorized. You may close this page.");
    return end;
}
