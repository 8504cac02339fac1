// What a CGI run allows: its time limits, the servers a web visitor may point the form at
// (the default ports only, the form's choice of TLS, and the administrator's list), and the
// form's limits on what a deletion takes (an age in days, a mailbox size in MiB). Nothing here
// connects or looks a name up.
#pragma once

#include "front/cgi/cgi_form.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The form's age field (older_than) counts whole days: a web visitor thinks of mail in days, and
// the longest age is the program's own, kMaxAgeSeconds (a hundred years).
constexpr long kMaxCgiAgeDays = 36500;

// The form's size field (keep_under) counts whole MiB, the "MB" of mail providers' quotas.
constexpr long kBytesPerMiB = 1024 * 1024;
// Its largest value, 1 TiB: far above any mailbox a POP3 server holds, and small enough that
// the size in bytes stays far inside the range of long.
constexpr long kMaxCgiSizeMiB = 1024 * 1024;

// The form's limits on what a deletion takes, ready for the job.
struct CgiLimits {
    std::optional<long> olderThan; // --older-than: in seconds, from older_than in days
    std::optional<long> keepUnder; // --keep-under: in bytes, from keep_under in MiB
    std::string refusal; // when not empty: the one line saying why the request was refused
};

// Reads the form's older_than (whole days, 1 to kMaxCgiAgeDays) and keep_under (whole MiB, 1 to
// kMaxCgiSizeMiB), as strictParameter gives them, strictly: digits only, no sign, no blanks, no
// unit. Absent, a field sets nothing. A field the request names but that cannot be taken exactly
// refuses the request: empty, repeated, misspelled, or with a NUL or a bad escape. A limit asked
// for is never dropped, since without it a deletion takes every message. They choose what a
// deletion takes, so they are taken only when `deletes` (cmd=delete): with a count they are
// refused rather than turning the count into a dry run the form does not show. Both values are
// untrusted.
CgiLimits readCgiLimits(const StrictField& olderThan, const StrictField& keepUnder, bool deletes);
