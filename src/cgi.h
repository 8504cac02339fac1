// The CGI side of the program: a run under a web server (RFC 3875). It reads the request (the
// form data of a POST, the query string), picks the named parameters out of form-encoded text
// (application/x-www-form-urlencoded) and decodes them, checks the server asked for, and runs one
// mailbox session whose output becomes the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A decoded parameter value, or nothing when the parameter is absent.
using CgiValue = std::optional<std::string>;

// Returns the decoded value of the parameter `name` in `query`, or nothing when it is absent.
// The query is pairs of name "=" value joined by "&". Matching works on the encoded text and is
// case-sensitive: the name counts only where "name=" opens the query or follows an "&", so it never
// matches inside a longer name. The first occurrence wins. The value runs to the next "&" or the
// end of the query and is cut there before it is decoded, so an escaped "&" stays inside it. A
// name followed by "=" and nothing else gives an empty value, a name without "=" is absent. The
// query is left untouched. `query` is untrusted.
CgiValue extractCgiParm(std::string_view name, std::string_view query);

// Decodes form-encoded text in place in a single pass: "+" becomes a blank, "%" and the two
// characters after it become one byte (see below), and everything else stays. A byte produced by
// an escape is never decoded again. The text never grows.
//
// The two characters of an escape are read as strtol reads a two-character text in base 16:
// leading white space and a sign are accepted, reading stops at the first character that is not a
// hexadecimal digit, no digits at all give 0, and the low 8 bits of the number are the byte.
// A decoded byte 0 ends the text there, as it ended the C string this decoding was made for.
// A "%" with fewer than two characters after it is no escape: it and what follows it stay as
// they are. `text` is untrusted.
void urlDecode(std::string& text);

// Releases a value from extractCgiParm, wiping its bytes first: one of them is a password. An
// absent value is accepted and left as it is.
void cgiFree(CgiValue& value);

// The largest form body a CGI run accepts. The form's five short fields need a few hundred bytes;
// the bound keeps a client from making the program hold whatever it cares to send.
constexpr long kMaxFormBytes = 8192;

// The body of a CGI request, as far as the program takes one.
struct FormBody {
    CgiValue data;       // the form data of a POST, up to its first NUL; absent for other requests
    std::string refusal; // when not empty: the one line saying why the request was refused
};

// Reads the form data of a CGI request. Only a POST of application/x-www-form-urlencoded data has
// any: exactly `contentLength` bytes are read from `input`, all within `seconds` (0: no limit).
// Any other POST, a missing, malformed or larger than kMaxFormBytes length, and input that ends
// early or does not come in time are refused. A GET (or a request
// without a method: the program run by hand with QUERY_STRING set) reads nothing and has no form
// data. Every other method (HEAD, PUT, DELETE, ...) is refused: a session runs only for the
// requests the form makes. The arguments are REQUEST_METHOD, CONTENT_TYPE and CONTENT_LENGTH from
// the environment, null when unset; they and the body are untrusted.
FormBody readFormBody(const char* method, const char* contentType, const char* contentLength,
                      int input, int seconds);

// Looks a parameter up in the form data first and in the query string after it, so that a posted
// form needs no query string and a GET needs no body. `query` is untrusted.
CgiValue cgiParameter(std::string_view name, const FormBody& body, std::string_view query);

// The time limits of a CGI run. A web visitor can point the form at a server of their own that
// never answers, or answers a byte at a time: every request must end, and long before a web
// server or a browser gives up on it.
constexpr int kCgiTimeoutSeconds = 30;  // each reply (--timeout)
constexpr int kCgiMaxTimeSeconds = 120; // the whole request (--max-time)

// Sets the time limits of a CGI run: kCgiTimeoutSeconds and kCgiMaxTimeSeconds, or what the web
// server's configuration sets in MAILBROOM_CGI_TIMEOUT and MAILBROOM_CGI_MAX_TIME (`timeout` and
// `maxTime`, null when unset): a number of seconds from 0 (no limit) to 86400. Returns the one line
// that refuses the request when either is set to anything else, and an empty string otherwise.
// The values are untrusted.
std::string readCgiTimeLimits(const char* timeout, const char* maxTime, int& timeoutSeconds,
                              int& maxTimeSeconds);

// The time the form data of a CGI request must come within: the reply limit (`timeoutSeconds`),
// the wait for a line of the client as for a line of the server, or the whole request's
// (`maxTimeSeconds`) when that is shorter; 0 (no limit) only when both are 0.
int formBodySeconds(int timeoutSeconds, int maxTimeSeconds);

// True when a CGI request's server names a port of its own. The CGI run refuses such a server: it
// must not become a way for anyone who reaches the web page to probe other ports of hosts behind
// the web server. `server` is untrusted.
bool namesAPort(std::string_view server);

// The server a CGI request asks for, once the form's choice of connection is applied.
struct CgiServer {
    std::string argument;  // for the session: "pop3s://host", "pop3://host" or the field as given
    bool starttls = false; // STLS (RFC 2595) before the login, on port 110
    std::string refusal;   // when not empty: the one line saying why the request was refused
};

// Applies the form's "security" field to its server field: "tls" asks for POP3 over TLS
// (RFC 8314, port 995), "starttls" for STLS on port 110 (RFC 2595), "plain" for POP3 without TLS
// (port 110); absent, the server field is taken as it is, as before the form had the choice. A
// scheme written in the server field must agree with the choice; any other value of the choice
// is refused. Both are untrusted.
CgiServer applySecurity(std::string_view field, const CgiValue& security);

// The longest list of servers an administrator may give (MAILBROOM_CGI_SERVERS): hundreds of
// names fit in it, and it keeps the copy the program makes of it bounded.
constexpr size_t kMaxServerListBytes = 65536;

// One entry of MAILBROOM_CGI_SERVERS.
struct AllowedServer {
    std::string host;        // a host name or address, compared without regard to case
    std::optional<bool> tls; // pop3s:// (port 995) or pop3:// (port 110, plain or STARTTLS) only;
                             // without a scheme, any
};

// Reads the servers that an administrator lets the form reach: host names or addresses, each
// optionally with its scheme (pop3:// or pop3s://), separated by commas or white space. An entry
// with a port, a user or a path, an unknown scheme, and a list longer than kMaxServerListBytes
// are refused: nothing is returned and `error` says why. An empty list allows no server. `text`
// comes from the web server's configuration; it is checked all the same.
std::optional<std::vector<AllowedServer>> parseAllowedServers(std::string_view text,
                                                              std::string& error);

// True when `list` holds the host of `server` (a server argument that parseServer accepts) with
// a scheme that allows its kind of connection. Names and addresses are compared as written,
// without regard to case: nothing is looked up. `server` is untrusted.
bool isAllowedServer(const std::vector<AllowedServer>& list, std::string_view server);

// A run under a web server: the settings come from the form data and the query string, the
// command line is ignored, and everything is said on standard output, after the header, so that
// the person at the browser sees it. Returns the exit status, 0 whatever happens: the page tells.
// `query` is QUERY_STRING, untrusted; initAPI must have run.
int runCgi(std::string_view query);
