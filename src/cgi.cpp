#include "cgi.h"

#include "numbers.h"
#include "pop3.h"
#include "socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>
#include <unistd.h>

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a hexadecimal digit, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

} // namespace

CgiValue extractCgiParm(std::string_view name, std::string_view query) {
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
    std::string value(query.substr(start, end == std::string_view::npos ? end : end - start));
    urlDecode(value);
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
    explicit_bzero(value->data(), value->size());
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
    if (type.size() < kFormType.size() ||
        strncasecmp(type.data(), kFormType.data(), kFormType.size()) != 0)
        return false;
    const size_t rest = type.find_first_not_of(" \t", kFormType.size());
    return rest == std::string_view::npos || type[rest] == ';';
}

FormBody refuse(std::string line) {
    return FormBody{std::nullopt, std::move(line)};
}

// Reads until `wanted` bytes have come or the input ends. Returns what came.
std::string readUpTo(int input, size_t wanted) {
    std::string data(wanted, '\0');
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(input, data.data() + got, wanted - got);
        if (n < 0 && errno == EINTR)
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
                      int input) {
    if (method == nullptr || std::strcmp(method, "POST") != 0)
        return FormBody{};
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
    std::string data = readUpTo(input, static_cast<size_t>(*length));
    if (data.size() < static_cast<size_t>(*length)) {
        const std::string line = "Refused the request: the form data ended after " +
                                 std::to_string(data.size()) + " of its " +
                                 std::to_string(*length) + " bytes; no connection was tried\n";
        explicit_bzero(data.data(), data.size());
        return refuse(line);
    }
    // Form data is text: like the query string it ends at a NUL.
    data.resize(std::strlen(data.c_str()));
    return FormBody{std::move(data), {}};
}

CgiValue cgiParameter(std::string_view name, const FormBody& body, std::string_view query) {
    if (body.data)
        if (CgiValue value = extractCgiParm(name, *body.data))
            return value;
    return extractCgiParm(name, query);
}

bool namesAPort(std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    // A server that does not parse is refused here only when it tried to name a port; anything
    // else is left to the session, which reports it like any server it cannot reach.
    return address ? address->explicitPort : server.find(':') != std::string_view::npos;
}

namespace {

std::optional<std::string_view> view(const CgiValue& value) {
    if (!value)
        return std::nullopt;
    return std::string_view(*value);
}

} // namespace

int runCgi(std::string_view query) {
    // The header goes out before anything else can be printed, whatever happens next.
    std::fputs("Content-Type: text/plain\n\n", stdout);
    std::fflush(stdout);

    FormBody body = readFormBody(std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_TYPE"),
                                 std::getenv("CONTENT_LENGTH"), STDIN_FILENO);
    if (!body.refusal.empty()) {
        std::fputs(body.refusal.c_str(), stdout);
        closeAPI();
        return 0;
    }
    CgiValue server = cgiParameter("popserver", body, query);
    CgiValue user = cgiParameter("popusername", body, query);
    CgiValue password = cgiParameter("poppasswd", body, query);
    CgiValue cmd = cgiParameter("cmd", body, query);
    CgiValue verbose = cgiParameter("verbose", body, query);
    cgiFree(body.data);

    // A form sent with the server field left blank names no server, just as one without it.
    if (server && server->empty())
        cgiFree(server);
    if (server && namesAPort(*server)) {
        std::fputs("Refused the server: it names a port, but only the default ports (110, and 995 "
                   "for pop3s://) are used here; no connection was tried\n",
                   stdout);
    } else {
        pop3session(view(server), view(user), view(password), verbose == "on" ? 1 : 0,
                    cmd == "delete", stdout, 0, std::nullopt);
    }
    for (CgiValue* value : {&server, &user, &password, &cmd, &verbose})
        cgiFree(*value);
    closeAPI();
    return 0;
}
