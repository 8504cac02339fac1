#include "cgi.h"

#include "captured_run.h"
#include "numbers.h"
#include "pop3.h"
#include "result_page.h"
#include "secret.h"
#include "socket.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <poll.h>
#include <unistd.h>

namespace {

// The byte that strtol in base 16 gives for the two-character text `first` `second`, cut to its
// low 8 bits. With only two characters there is room for at most one of: a leading blank, a sign,
// or a first digit; whatever stands after that must be a digit to count.
char escapedByte(char first, char second) {
    const int high = hexValue(first);
    const int low = hexValue(second);
    if (high >= 0)
        return static_cast<char>(low >= 0 ? high * 16 + low : high);
    if (low < 0) // no digit at all
        return '\0';
    if (first == '-')
        return static_cast<char>(-low); // the two's complement's low 8 bits, as a cast of long
    if (first == '+' || isCSpace(first))
        return static_cast<char>(low);
    return '\0'; // anything else stops strtol before the digit
}

// The encoded value of the parameter `name` in `query`, as extractCgiParm finds it.
std::optional<std::string_view> encodedValue(std::string_view name, std::string_view query) {
    std::string pattern;
    pattern.reserve(name.size() + 2);
    pattern.append(name).push_back('=');
    size_t start;
    if (query.starts_with(pattern)) {
        start = pattern.size();
    } else {
        pattern.insert(pattern.begin(), '&');
        const size_t found = query.find(pattern);
        if (found == std::string_view::npos)
            return std::nullopt;
        start = found + pattern.size();
    }
    const size_t end = query.find('&', start);
    return query.substr(start, end == std::string_view::npos ? end : end - start);
}

} // namespace

// The value is decoded where it is returned (one named result, built in place), never moved
// from string to string: a move of a short string copies it out of the object and leaves the
// bytes behind unwiped, and one of these values is a password.
CgiValue extractCgiParm(std::string_view name, std::string_view query) {
    const auto encoded = encodedValue(name, query);
    CgiValue value;
    if (encoded) {
        value.emplace(*encoded);
        urlDecode(*value);
    }
    return value;
}

void urlDecode(std::string& text) {
    size_t write = 0;
    for (size_t read = 0; read < text.size(); ++read, ++write) {
        const char c = text[read];
        if (c == '+') {
            text[write] = ' ';
        } else if (c == '%' && text.size() - read > 2) {
            text[write] = escapedByte(text[read + 1], text[read + 2]);
            read += 2;
        } else {
            text[write] = c;
        }
    }
    text.resize(write);
    // The decoded text ends at its first NUL, as the C string it stands for would.
    text.resize(std::strlen(text.c_str()));
}

void cgiFree(CgiValue& value) {
    if (!value)
        return;
    Secret::wipe(*value);
    value.reset();
}

namespace {

// The form encoding that HTML forms use by default and that extractCgiParm reads.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Media types are compared without regard to case and may carry parameters such as a charset
// (RFC 9110, section 8.3.1), which change nothing for this encoding.
bool isFormType(const char* contentType) {
    if (contentType == nullptr)
        return false;
    const std::string_view type(contentType);
    if (!startsWithIgnoringCase(type, kFormType))
        return false;
    const size_t rest = type.find_first_not_of(" \t", kFormType.size());
    return rest == std::string_view::npos || type[rest] == ';';
}

FormBody refuse(std::string line) {
    return FormBody{std::nullopt, std::move(line)};
}

// Reads until `wanted` bytes have come, the input ends or `ends` has passed. Returns what came;
// `timedOut` tells the last. A visitor that announces a body and never sends it, with no web
// server in front to give up on it, must not hold the process.
std::string readUpTo(int input, size_t wanted, const Deadline& ends, bool& timedOut) {
    std::string data(wanted, '\0');
    size_t got = 0;
    timedOut = false;
    while (got < wanted) {
        pollfd ready = {input, POLLIN, 0};
        const int polled = poll(&ready, 1, ends.remainingMilliseconds());
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            timedOut = true;
            break;
        }
        const ssize_t n = read(input, data.data() + got, wanted - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

} // namespace

FormBody readFormBody(const char* method, const char* contentType, const char* contentLength,
                      int input, int seconds) {
    if (method == nullptr || std::strcmp(method, "GET") == 0)
        return FormBody{};
    if (std::strcmp(method, "POST") != 0)
        return refuse("Refused the request: only GET and POST requests run a session; no "
                      "connection was tried\n");
    if (!isFormType(contentType))
        return refuse("Refused the request: a POST must carry form data "
                      "(application/x-www-form-urlencoded); no connection was tried\n");
    if (contentLength == nullptr || *contentLength == '\0')
        return refuse("Refused the request: the form data has no length (CONTENT_LENGTH); "
                      "no connection was tried\n");
    const auto length = parseStrictNumber(contentLength, 0, kMaxFormBytes);
    if (!length) {
        // Nothing but digits, and still out of range: too many bytes.
        if (std::strspn(contentLength, "0123456789") == std::strlen(contentLength))
            return refuse("Refused the request: the form data is larger than " +
                          std::to_string(kMaxFormBytes) + " bytes; no connection was tried\n");
        return refuse("Refused the request: the length of the form data (CONTENT_LENGTH) is not "
                      "a number; no connection was tried\n");
    }
    bool timedOut = false;
    std::string data =
        readUpTo(input, static_cast<size_t>(*length), Deadline::after(seconds), timedOut);
    if (data.size() < static_cast<size_t>(*length)) {
        const std::string got =
            std::to_string(data.size()) + " of its " + std::to_string(*length) + " bytes";
        const std::string line = "Refused the request: the form data " +
                                 (timedOut ? "did not come within " + std::to_string(seconds) +
                                                 " seconds (" + got + " came)"
                                           : "ended after " + got) +
                                 "; no connection was tried\n";
        Secret::wipe(data);
        return refuse(line);
    }
    // Form data is text: like the query string it ends at a NUL.
    data.resize(std::strlen(data.c_str()));
    FormBody body{std::move(data), {}};
    Secret::wipe(data); // what the move left behind (all of a short body)
    return body;
}

// One call that returns its result as it is, for the reason extractCgiParm gives.
CgiValue cgiParameter(std::string_view name, const FormBody& body, std::string_view query) {
    const bool inBody = body.data && encodedValue(name, *body.data);
    return extractCgiParm(name, inBody ? std::string_view(*body.data) : query);
}

std::string readCgiTimeLimits(const char* timeout, const char* maxTime, int& timeoutSeconds,
                              int& maxTimeSeconds) {
    timeoutSeconds = kCgiTimeoutSeconds;
    maxTimeSeconds = kCgiMaxTimeSeconds;
    for (const auto& [name, value, seconds] :
         {std::tuple{"MAILBROOM_CGI_TIMEOUT", timeout, &timeoutSeconds},
          std::tuple{"MAILBROOM_CGI_MAX_TIME", maxTime, &maxTimeSeconds}}) {
        if (value == nullptr)
            continue;
        const auto number = parseStrictNumber(value, 0, kMaxTimeoutSeconds);
        if (!number)
            return std::string("Refused the request: ") + name +
                   " in the web server's configuration is not a number of seconds from 0 to " +
                   std::to_string(kMaxTimeoutSeconds) + "; no connection was tried\n";
        *seconds = static_cast<int>(*number);
    }
    return {};
}

int formBodySeconds(int timeoutSeconds, int maxTimeSeconds) {
    if (timeoutSeconds <= 0 || maxTimeSeconds <= 0)
        return std::max(timeoutSeconds, maxTimeSeconds);
    return std::min(timeoutSeconds, maxTimeSeconds);
}

bool namesAPort(std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    // A server that does not parse is refused here only when it tried to name a port; anything
    // else is left to the session, which reports it like any server it cannot reach.
    return address ? address->explicitPort : server.find(':') != std::string_view::npos;
}

namespace {

// The scheme written at the start of a server argument, if any: true for pop3s://, false for
// pop3://. Only a server that parses has one.
std::optional<bool> writtenScheme(std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    if (!address || server.find("://") == std::string_view::npos)
        return std::nullopt;
    return address->tls;
}

CgiServer refuseServer(std::string line) {
    return CgiServer{{}, false, std::move(line)};
}

} // namespace

CgiServer applySecurity(std::string_view field, const CgiValue& security) {
    if (!security)
        return CgiServer{std::string(field), false, {}};
    const bool tls = *security == "tls";
    const bool starttls = *security == "starttls";
    if (!tls && !starttls && *security != "plain")
        return refuseServer("Refused the request: the connection must be \"tls\", \"starttls\" or "
                            "\"plain\"; no connection was tried\n");
    const auto scheme = writtenScheme(field);
    if (scheme && *scheme != tls)
        return refuseServer(tls ? "Refused the server: it names pop3://, without TLS, but the "
                                  "form asks for TLS; no connection was tried\n"
                                : "Refused the server: it names pop3s://, TLS on port 995, but the "
                                  "form asks for port 110; no connection was tried\n");
    if (tls && !scheme)
        return CgiServer{"pop3s://" + std::string(field), false, {}};
    return CgiServer{std::string(field), starttls, {}};
}

std::optional<std::vector<AllowedServer>> parseAllowedServers(std::string_view text,
                                                              std::string& error) {
    if (text.size() > kMaxServerListBytes) {
        error = "it is longer than " + std::to_string(kMaxServerListBytes) + " bytes";
        return std::nullopt;
    }
    constexpr std::string_view kSeparators = ", \t\r\n";
    std::vector<AllowedServer> list;
    for (size_t start = text.find_first_not_of(kSeparators); start != std::string_view::npos;
         start = text.find_first_not_of(kSeparators, start)) {
        const size_t end = std::min(text.find_first_of(kSeparators, start), text.size());
        const std::string_view entry = text.substr(start, end - start);
        start = end;
        std::string why;
        const auto address = parseServer(entry, why);
        if (!address) {
            error = why;
            return std::nullopt;
        }
        if (address->explicitPort) {
            // Built piece by piece: GCC 12 at -O2 warns (-Wrestrict, wrongly: its bug 105651) when
            // this string starts from a short literal, which stops a Release build with warnings
            // as errors.
            error.assign(1, '"');
            error.append(entry).append("\" names a port; the form uses the default ports");
            return std::nullopt;
        }
        list.push_back(AllowedServer{address->host, writtenScheme(entry)});
    }
    return list;
}

bool isAllowedServer(const std::vector<AllowedServer>& list, std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    if (!address)
        return false;
    for (const AllowedServer& allowed : list)
        if (equalsIgnoringCase(allowed.host, address->host) &&
            (!allowed.tls || *allowed.tls == address->tls))
            return true;
    return false;
}

namespace {

std::optional<std::string_view> view(const CgiValue& value) {
    if (!value)
        return std::nullopt;
    return std::string_view(*value);
}

std::optional<std::string_view> view(const std::optional<Secret>& value) {
    if (!value)
        return std::nullopt;
    return value->view();
}

// The settings of one request, as the form or a link gives them; the values are wiped when the
// request goes, the password as a Secret, the others too since they came beside it. All of them
// are untrusted.
struct CgiRequest {
    CgiValue server, user, cmd, verbose, security, confirm;
    std::optional<Secret> password;
    bool html = false; // the form asked for the result page (format=html)

    CgiRequest() = default;
    CgiRequest(const CgiRequest&) = delete;
    CgiRequest& operator=(const CgiRequest&) = delete;
    ~CgiRequest() {
        for (CgiValue* value : {&server, &user, &cmd, &verbose, &security, &confirm})
            cgiFree(*value);
    }
};

void readRequest(const FormBody& body, std::string_view query, CgiRequest& request) {
    request.server = cgiParameter("popserver", body, query);
    request.user = cgiParameter("popusername", body, query);
    if (CgiValue password = cgiParameter("poppasswd", body, query))
        request.password.emplace(std::move(*password)); // wipes what the move leaves
    request.cmd = cgiParameter("cmd", body, query);
    request.verbose = cgiParameter("verbose", body, query);
    request.security = cgiParameter("security", body, query);
    request.confirm = cgiParameter("confirm", body, query);
    request.html = cgiParameter("format", body, query) == "html";
    // A form sent with the server field left blank names no server, just as one without it.
    if (request.server && request.server->empty())
        cgiFree(request.server);
}

// Refuses a server that MAILBROOM_CGI_SERVERS does not list, when the web server sets it. An
// administrator's list that cannot be read allows nothing: a typo must not open the page to
// every server.
std::string checkServerList(std::string_view argument) {
    const char* setting = std::getenv("MAILBROOM_CGI_SERVERS");
    if (setting == nullptr)
        return {};
    std::string error;
    const auto list = parseAllowedServers(setting, error);
    if (!list)
        return "Refused the request: MAILBROOM_CGI_SERVERS, set in the web server's "
               "configuration, is not a list of servers (" +
               error + "); no connection was tried\n";
    if (!isAllowedServer(*list, argument))
        return "Refused the server: it is not one of the servers this page may reach; no "
               "connection was tried\n";
    return {};
}

// The one line that says why the request must not reach any server, or nothing when it may go
// on; then `chosen` is the server for the session. Nothing here connects or looks a name up.
std::string checkRequest(const CgiRequest& request, CgiServer& chosen) {
    if (!request.server)
        return {}; // the session says that no server was given
    if (namesAPort(*request.server))
        return "Refused the server: it names a port, but only the default ports (110, and 995 "
               "for pop3s://) are used here; no connection was tried\n";
    chosen = applySecurity(*request.server, request.security);
    if (!chosen.refusal.empty())
        return chosen.refusal;
    if (std::string refusal = checkServerList(chosen.argument); !refusal.empty())
        return refusal;
    // The form asks for a tick before it deletes; a page sent without one deletes nothing.
    if (request.html && request.cmd == "delete" && request.confirm != "yes")
        return "Nothing was deleted: tick the box that confirms the deletion; no connection was "
               "tried\n";
    return {};
}

SessionOutcome runSession(const CgiRequest& request, const CgiServer& chosen) {
    const auto server =
        request.server ? std::optional<std::string_view>(chosen.argument) : std::nullopt;
    SessionOptions options;
    options.starttls = chosen.starttls;
    // Checked before any session (runCgi): only the values are taken here.
    readCgiTimeLimits(std::getenv("MAILBROOM_CGI_TIMEOUT"), std::getenv("MAILBROOM_CGI_MAX_TIME"),
                      options.timeoutSeconds, options.maxTimeSeconds);
    return pop3session(server, view(request.user), view(request.password),
                       request.verbose == "on" ? 1 : 0, request.cmd == "delete", stdout, 0,
                       std::nullopt, options);
}

// The text/plain page: the header, then whatever the session or the refusal says.
void answerWithText(const CgiRequest& request, const std::string& refusal,
                    const CgiServer& chosen) {
    std::fputs("Content-Type: text/plain\n\n", stdout);
    std::fflush(stdout);
    if (!refusal.empty())
        std::fputs(refusal.c_str(), stdout);
    else
        runSession(request, chosen);
}

// Runs the session in a child process and keeps what it prints, so that the page can say first
// how it ended and show its output after that. Nothing when it could not be run or did not end
// normally.
std::optional<SessionOutcome> runCaptured(const CgiRequest& request, const CgiServer& chosen,
                                          std::string& output) {
    const CapturedRun run =
        runInChild([&] { return static_cast<int>(runSession(request, chosen)); });
    output = run.output;
    if (!run.exitStatus)
        return std::nullopt;
    return static_cast<SessionOutcome>(*run.exitStatus); // any int is a value of the enum
}

// The host the request names, for "Could not reach"; empty without a server.
std::string hostOf(const CgiRequest& request, const CgiServer& chosen) {
    if (!request.server)
        return {};
    std::string error;
    const auto address = parseServer(chosen.argument, error);
    return address ? address->host : chosen.argument;
}

// "user at server", for the page to say which mailbox it is about.
std::string mailboxOf(const CgiRequest& request, const CgiServer& chosen) {
    if (!request.server)
        return {};
    std::string server = chosen.argument.empty() ? *request.server : chosen.argument;
    if (chosen.starttls)
        server += " (STARTTLS)";
    return request.user ? *request.user + " at " + server : server;
}

// The page for people: its head at once, then, when the session has ended, the outcome first
// and the details after it.
void answerWithPage(const CgiRequest& request, const std::string& refusal,
                    const CgiServer& chosen) {
    std::fputs(pageStart().c_str(), stdout);
    std::fflush(stdout);
    PageOutcome outcome;
    std::string details;
    if (!refusal.empty()) {
        outcome = PageOutcome{false, refusal.substr(0, refusal.find('\n'))};
        details = refusal;
    } else {
        const auto ended = runCaptured(request, chosen, details);
        outcome = ended ? describeSession(*ended, hostOf(request, chosen), details)
                        : PageOutcome{false, "The session ended before it could say how"};
    }
    std::fputs(pageEnd(outcome, mailboxOf(request, chosen), details).c_str(), stdout);
}

} // namespace

int runCgi(std::string_view query) {
    // Read first: the form data must come within them. When either is refused, the other (or
    // its default) still bounds the read, and the request is refused after it.
    int timeoutSeconds = 0, maxTimeSeconds = 0;
    std::string refusal =
        readCgiTimeLimits(std::getenv("MAILBROOM_CGI_TIMEOUT"),
                          std::getenv("MAILBROOM_CGI_MAX_TIME"), timeoutSeconds, maxTimeSeconds);
    FormBody body = readFormBody(std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_TYPE"),
                                 std::getenv("CONTENT_LENGTH"), STDIN_FILENO,
                                 formBodySeconds(timeoutSeconds, maxTimeSeconds));
    CgiRequest request;
    readRequest(body, query, request);
    cgiFree(body.data);
    CgiServer chosen;
    if (refusal.empty())
        refusal = body.refusal.empty() ? checkRequest(request, chosen) : body.refusal;
    if (request.html)
        answerWithPage(request, refusal, chosen);
    else
        answerWithText(request, refusal, chosen);
    closeAPI();
    return 0;
}
