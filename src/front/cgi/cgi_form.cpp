#include "front/cgi/cgi_form.h"

#include "base/deadline.h"
#include "base/numbers.h"
#include "base/text.h"
#include "system/secret.h"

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

FormBody refusedBody(std::string line) {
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
        return refusedBody("Refused the request: only GET and POST requests run a session; no "
                           "connection was tried\n");
    if (!isFormType(contentType))
        return refusedBody("Refused the request: a POST must carry form data "
                           "(application/x-www-form-urlencoded); no connection was tried\n");
    if (contentLength == nullptr || *contentLength == '\0')
        return refusedBody("Refused the request: the form data has no length (CONTENT_LENGTH); "
                           "no connection was tried\n");
    const auto length = parseStrictNumber(contentLength, 0, kMaxFormBytes);
    if (!length) {
        // Nothing but digits, and still out of range: too many bytes.
        if (std::strspn(contentLength, "0123456789") == std::strlen(contentLength))
            return refusedBody("Refused the request: the form data is larger than " +
                               std::to_string(kMaxFormBytes) + " bytes; no connection was tried\n");
        return refusedBody(
            "Refused the request: the length of the form data (CONTENT_LENGTH) is not "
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
        return refusedBody(line);
    }
    // Form encoding writes a NUL as "%00": a raw one is no form data, and the C string this
    // text once was would have ended there, dropping every field after it.
    if (data.find('\0') != std::string::npos) {
        Secret::wipe(data);
        return refusedBody("Refused the request: the form data holds a NUL byte; no connection was "
                           "tried\n");
    }
    FormBody body{std::move(data), {}};
    Secret::wipe(data); // what the move left behind (all of a short body)
    return body;
}

// One call that returns its result as it is, for the reason extractCgiParm gives.
CgiValue cgiParameter(std::string_view name, const FormBody& body, std::string_view query) {
    const bool inBody = body.data && encodedValue(name, *body.data);
    return extractCgiParm(name, inBody ? std::string_view(*body.data) : query);
}

namespace {

// Decodes form-encoded `text` into `out` strictly: false for a "%" without two hexadecimal
// digits after it, and for a NUL, escaped or not.
bool decodeStrictly(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            const int high = text.size() - i > 2 ? hexValue(text[i + 1]) : -1;
            const int low = text.size() - i > 2 ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0 || high + low == 0)
                return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '\0') {
            return false;
        } else {
            out += c;
        }
    }
    return true;
}

// The ASCII letters and digits of an encoded name, in lower case, its well-formed escapes
// decoded first: what is left of a name once case, separators and stray bytes are set aside.
std::string lettersAndDigits(std::string_view encoded) {
    std::string kept;
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%' && encoded.size() - i > 2 && hexValue(encoded[i + 1]) >= 0 &&
            hexValue(encoded[i + 2]) >= 0) {
            c = static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
        }
        if (c >= 'A' && c <= 'Z')
            kept += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            kept += c;
    }
    return kept;
}

// What strictParameter gathers over the pairs of one text or more.
struct FieldScan {
    std::string_view name; // as the caller spells it
    std::string loose;     // lettersAndDigits(name)
    int given = 0;         // the pairs that name it exactly
    bool misspelled = false;
    bool unreadable = false;
    CgiValue value; // the value of the last pair that named it exactly, when readable

    void scan(std::string_view text) {
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find('&', start), text.size());
            scanPair(text.substr(start, end - start));
            start = end + 1;
        }
    }

    void scanPair(std::string_view pair) {
        const size_t equals = pair.find('=');
        const std::string_view encodedName = pair.substr(0, equals);
        std::string decoded;
        if (decodeStrictly(encodedName, decoded) && decoded == name) {
            ++given;
            std::string decodedValue;
            if (equals == std::string_view::npos ||
                !decodeStrictly(pair.substr(equals + 1), decodedValue)) {
                unreadable = true;
                value.reset();
            } else {
                value.emplace(std::move(decodedValue));
            }
        } else if (lettersAndDigits(encodedName) == loose) {
            misspelled = true;
        }
        // Pairs that some servers split at ";" (HTML 4.01, appendix B.2.2): a name after one is
        // no field here, but it may have been meant as one.
        for (size_t semicolon = pair.find(';'); semicolon != std::string_view::npos;
             semicolon = pair.find(';', semicolon + 1)) {
            const std::string_view rest = pair.substr(semicolon + 1);
            if (lettersAndDigits(rest.substr(0, rest.find_first_of(";="))) == loose)
                misspelled = true;
        }
    }
};

} // namespace

StrictField strictParameter(std::string_view name, const FormBody& body, std::string_view query) {
    FieldScan scan{name, lettersAndDigits(name), 0, false, false, {}};
    if (body.data)
        scan.scan(*body.data);
    scan.scan(query);
    if (scan.given > 1)
        return StrictField{std::nullopt, FieldFault::Repeated};
    if (scan.misspelled)
        return StrictField{std::nullopt, FieldFault::Misspelled};
    if (scan.unreadable)
        return StrictField{std::nullopt, FieldFault::Unreadable};
    return StrictField{std::move(scan.value), FieldFault::None};
}
