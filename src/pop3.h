// Mailbox session: one POP3 conversation (RFC 1939) that logs in, asks STAT for the number of
// messages and then reports it, deletes every message, or lets a filter command choose which to
// delete. Once logged in the session always ends with QUIT, which is when the server carries out
// the deletions; on every path that loses the connection it sends nothing more, so that nothing is
// deleted.
#pragma once

#include "outcome.h"
#include "sasl.h"
#include "socket.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// A walk over more messages than this asks the server whether it takes pipelined commands
// (RFC 2449): below it the round trips saved do not pay for the extra CAPA.
constexpr long kPipelineThreshold = 50;

// The most filters that may run at once: each is a process, and more than this buys nothing on
// any machine this program is likely to run on.
constexpr int kMaxJobs = 64;

// The longest --timeout and --max-time: a day. Nothing longer is a limit worth the name.
constexpr int kMaxTimeoutSeconds = 86400;

// The default --timeout: a stalled server must not hold a cron job forever. Other mail clients
// wait about as long (fetchmail 300 s, mpop 180 s), and no server that works takes that long to
// answer one command.
constexpr int kDefaultTimeoutSeconds = 300;

class HeadRules;

// What the long options change about a session.
struct SessionOptions {
    bool pipelining = true; // use PIPELINING when the server offers it
    int jobs = 1;           // filters running at once, 1 to kMaxJobs
    // The longest any one lookup, connect, handshake, send or whole reply line may take; 0: no
    // limit.
    int timeoutSeconds = kDefaultTimeoutSeconds;
    int maxTimeSeconds = 0; // the whole run, from the name lookup to QUIT; 0: no limit
    bool starttls = false;  // STLS (RFC 2595) before the login, or no login at all
    SaslMechanism auth = SaslMechanism::User; // how to log in: USER/PASS or a SASL mechanism
    // At a verbosity above 0, say why no connection came about (the resolver's message, or the
    // address, port and error of the connect) and, when a plain connection went to port 995 or
    // got no greeting, that pop3s:// may be what was meant. The command line sets it; a CGI run
    // does not, so that the web page tells nobody more about the hosts behind it.
    bool explainFailures = false;
    bool quiet = false;    // print nothing on standard output but refusals and errors
    bool progress = false; // draw the progress line on `errStream` (a terminal) during a walk
    // --match: header rules judge each message's head in-process, instead of a filter command.
    const HeadRules* headRules = nullptr;
    // --larger-than: messages whose LIST size is above this many bytes are selected.
    std::optional<long> largerThan;
    // The rules as the walk's heading line names them ("--match=... --larger-than=...").
    std::string rulesText;
};

// Runs one conversation with `server` ("host[:port]", "pop3://host[:port]" or, over TLS,
// "pop3s://host[:port]": see parseServer).
// `server`, `user` and `password` are absent only in CGI mode when the query lacks them: an absent
// server is never looked up, an absent user name or password is never sent. Progress, results and
// the server's refusals go to standard output; the failure to connect and a lost connection are
// reported on `errStream`. With `deleteMessages` the selected messages are deleted; with a
// `filterCmd` each message's head (TOP with `bodyLines` body lines) is judged by that command,
// with the header rules or size limit of `options` by those (a walk even without
// `deleteMessages`: a dry run), otherwise every message is selected. `options` may speed the walk
// up (pipelining, parallel filters); its output and outcome stay those of a walk that sends one
// command at a time. Its time limits bound
// every wait on the server and the whole run, which starts here (before the name lookup). With
// `options.starttls`
// the session asks for TLS (STLS) before anything of the login goes out, and gives up
// (NoConnection) when the server does not offer it, refuses it or fails the certificate checks.
// With a SASL `options.auth` it logs in with AUTH, the password being the access token for XOAUTH2
// and OAUTHBEARER, and only when the server lists the mechanism in its CAPA reply. The credentials
// are never printed, at any verbosity. Server replies are untrusted.
SessionOutcome pop3session(std::optional<std::string_view> server,
                           std::optional<std::string_view> user,
                           std::optional<std::string_view> password, int verbose,
                           bool deleteMessages, FILE* errStream, int bodyLines,
                           std::optional<std::string_view> filterCmd,
                           const SessionOptions& options = {});

// The conversation of pop3session on a connection already open to `server` (which names it in
// messages): from the greeting to QUIT. Takes the connection over and closes it. The time limits
// are those the connection carries (conn.limits), not those of `options`.
SessionOutcome pop3conversation(Connection conn, std::string_view server,
                                std::optional<std::string_view> user,
                                std::optional<std::string_view> password, int verbose,
                                bool deleteMessages, FILE* errStream, int bodyLines,
                                std::optional<std::string_view> filterCmd,
                                const SessionOptions& options = {});

// Reads the message count out of a STAT reply as sscanf(reply, "+OK %ld", &count) would: the
// literal "+OK", optional white space, a signed decimal number. Returns -1 when the reply does not
// fit; a count beyond the range of long is clamped instead of overflowing. `reply` is untrusted.
long parseStatCount(std::string_view reply);
