// Mailbox job: everything one run against one mailbox needs, as a plain value. The front ends
// (the command line, the accounts file, the CGI request) each build one; the run of a job and the
// session below it read it and know nothing of where it came from. Every text in it came from the
// user (or, in a CGI run, from the web) and is untrusted.
#pragma once

#include "base/deadline.h"
#include "job/oauth2_provider.h"
#include "net/certificate.h"
#include "net/sasl.h"
#include "net/server_address.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most filters that may run at once: each is a process, and more than this buys nothing on
// any machine this program is likely to run on.
constexpr int kMaxJobs = 64;

// The longest --timeout and --max-time: a day. Nothing longer is a limit worth the name.
constexpr int kMaxTimeoutSeconds = 86400;

// The default --timeout: a stalled server must not hold a cron job forever. Other mail clients
// wait about as long (fetchmail 300 s, mpop 180 s), and no server that works takes that long to
// answer one command.
constexpr int kDefaultTimeoutSeconds = 300;

// An hour and a day in seconds, the units of --older-than.
constexpr long kSecondsPerHour = 3600;
constexpr long kSecondsPerDay = 24 * kSecondsPerHour;

// The longest --older-than: a hundred years. No mail is older, and the bound keeps every age,
// and every time an age is taken from, far inside the range of time_t.
constexpr long kMaxAgeSeconds = 36500 * kSecondsPerDay;

// Count the messages, or delete (all of them, or those the selection picks).
enum class Mode { None, Status, Delete };

// Where the password comes from: given with the job (the password argument, the web form), or
// instead a file, an environment variable or the output of a command, so that it never shows on a
// command line.
enum class PasswordSource { Argument, File, Environment, Command };

// What a run prints on standard output: the lines people and scripts have always read, or JSON
// Lines (--report=json) in their stead.
enum class ReportFormat { Text, Json };

// How the session talks to the server and what it prints.
struct SessionOptions {
    bool pipelining = true; // use PIPELINING when the server offers it
    int jobs = 1;           // filters running at once, 1 to kMaxJobs
    // The longest any one lookup, connect, handshake, send or whole reply line may take; 0: no
    // limit.
    int timeoutSeconds = kDefaultTimeoutSeconds;
    int maxTimeSeconds = 0; // the whole run, from the name lookup to QUIT; 0: no limit
    // The bound of the run of accounts this one is part of (--run-max-time), when what was left
    // of it set maxTimeSeconds: a run that reaches its end then names that bound; 0: it did not.
    int accountsRunSeconds = 0;
    bool starttls = false; // STLS (RFC 2595) before the login, or no login at all
    SaslMechanism auth = SaslMechanism::User; // how to log in: USER/PASS or a SASL mechanism
    // At a verbosity above 0, say why no connection came about (the resolver's message, or the
    // address, port and error of the connect) and, when a plain connection went to port 995 or
    // got no greeting, that pop3s:// may be what was meant. The command line sets it; a CGI run
    // does not, so that the web page tells nobody more about the hosts behind it.
    bool explainFailures = false;
    bool quiet = false;    // print nothing on standard output but refusals and errors
    bool progress = false; // draw the progress line on the error stream (a terminal) during a walk
    // The error stream is a person's terminal: a dry run ends with its summary line there, as
    // with --summary (a pipe or cron gets no line it did not ask for).
    bool onTerminal = false;
    ReportFormat report = ReportFormat::Text; // --report
    bool summary = false;                     // --summary: one line at the end, what was deleted
    bool syslog = false;   // --syslog: one line per run through syslog(3), facility mail
    bool waitLock = false; // --wait-lock: wait (within --max-time) for another run's mailbox lock
    // --tls-trust-file, --tls-fingerprint, --tls-min-version: how TLS judges the server.
    TlsTrust tls;
};

// Where a message's age comes from (--age-from): the date the receiving server wrote in the
// topmost Received field, the sender's Date field, or the time this program first saw the
// message's UIDL.
enum class AgeFrom { Received, Date, FirstSeen };

// What picks the messages a walk judges. Nothing set: every message (a plain -d). A filter
// command (-e) is never given with the rules (--match, --larger-than, --older-than) nor with the
// guards (--keep-newest, --keep-under).
struct MessageSelection {
    std::optional<std::string> filterCmd; // -e: an outside command judges each message's head
    std::vector<std::string> matches;     // --match: header rules, in the order given
    bool ignoreCase = false;              // --ignore-case: for every --match
    std::optional<long> largerThan;       // --larger-than: a LIST size above this many bytes
    std::optional<long> olderThan;        // --older-than: an age above this many seconds
    AgeFrom ageFrom = AgeFrom::Received;  // --age-from: where that age comes from
    bool ageFromGiven = false;            // --age-from was given (it needs --older-than)
    std::optional<long> keepNewest;       // --keep-newest: the highest-numbered N are never deleted
    std::optional<long> keepUnder; // --keep-under: delete the oldest until this many bytes remain
    // --state-dir: where first-seen times are kept; absent: $XDG_STATE_HOME/mailbroom or
    // ~/.local/state/mailbroom.
    std::optional<std::string> stateDir;

    // Whether a message is picked by rules judged here rather than by a command.
    bool hasRules() const {
        return !matches.empty() || largerThan.has_value() || olderThan.has_value() ||
               keepNewest.has_value() || keepUnder.has_value();
    }
    // Whether the rules read each message's head (TOP): --match, or --older-than dated by the
    // head's Received or Date field.
    bool readsHeads() const {
        return !matches.empty() || (olderThan.has_value() && ageFrom != AgeFrom::FirstSeen);
    }
    // Whether the walk needs every message's UIDL: --older-than by first-seen times.
    bool needsUidls() const { return olderThan.has_value() && ageFrom == AgeFrom::FirstSeen; }
    // Whether anything picks messages, so that a walk judges each one (even without deleting).
    bool selectsSome() const { return filterCmd.has_value() || hasRules(); }
    // The rules as the walk's heading line names them ("--match=X --larger-than=N"), in the order
    // they were given.
    std::string rulesText() const;

    // The settings that do not go together, each checked here once; the front ends word them.
    // A filter command given with the rules.
    bool filterFightsRules() const { return filterCmd.has_value() && hasRules(); }
    // --ignore-case without a --match to apply to.
    bool ignoreCaseAlone() const { return ignoreCase && matches.empty(); }
    // --age-from without an --older-than to date.
    bool ageFromAlone() const { return ageFromGiven && !olderThan.has_value(); }
    // A filter command of nothing but blanks ("-e$UNSET"): it would judge every message alike.
    bool filterIsBlank() const;
};

// One run against one mailbox. The selection is its base, so that a front end's record of a job
// reads `line.filterCmd` and `line.matches` as plainly as `line.mode`, and a step that needs only
// the selection takes the job as a MessageSelection.
struct MailboxJob : MessageSelection {
    // The server argument as given, for messages; absent only in a CGI request without one.
    std::optional<std::string> server;
    // The server argument taken apart (parseServer); absent when it is absent or does not parse.
    std::optional<ServerAddress> address;
    std::optional<std::string> user; // absent only in a CGI request without one
    // Where the password comes from, and the file, variable or command that gives it.
    PasswordSource passwordSource = PasswordSource::Argument;
    std::string passwordFrom;
    Mode mode = Mode::None;
    int bodyLines = 0;      // body lines to fetch with each head (-tN)
    int verbose = 0;        // one per "-v"
    int retries = 0;        // --retry: runs again after "try again later"
    SessionOptions options; // how to talk and what to print
    // --server-info: show what the server says of itself (greeting, capabilities, TLS), log in
    // and count only with credentials, and never delete. A mode of its own: `mode` stays None.
    bool serverInfo = false;
    // --oauth2 and its options: the access token comes from the provider, refreshed with the
    // refresh token that --oauth2-login kept, instead of a password.
    OAuth2Settings oauth2;

    // Whether the run brings its own password (the argument, or a source) rather than OAuth 2.0.
    bool needsPassword() const { return !oauth2.isSet(); }
    // OAuth 2.0 with a password source as well: the user could not tell which was sent.
    bool oauth2FightsPassword() const {
        return oauth2.isSet() && passwordSource != PasswordSource::Argument;
    }
    // OAuth 2.0 tokens go only with the two bearer-token mechanisms (the default user becomes
    // XOAUTH2).
    bool oauth2FightsAuth() const { return oauth2.isSet() && options.auth == SaslMechanism::Plain; }
    bool deletes() const { return mode == Mode::Delete; }
    // Whether the run walks the messages (deleting them, or judging them in a dry run) rather
    // than only counting them.
    bool walks() const { return deletes() || selectsSome(); }
    // STLS asked for on a connection that is TLS from the start.
    bool startTlsOverTls() const { return options.starttls && address && address->tls; }
    // --quiet with -v: each silences what the other asks to see.
    bool quietFightsVerbose() const { return options.quiet && verbose > 0; }
    // TLS settings for a server reached without TLS: a pin there would promise what nothing checks.
    bool tlsSettingsWithoutTls() const {
        return options.tls.isSet() && !options.starttls && address && !address->tls;
    }
    // --server-info with what only a counting or deleting run does: a mode, a filter, rules,
    // guards, or the reports of a walk.
    bool serverInfoFightsOthers() const {
        return serverInfo &&
               (mode != Mode::None || selectsSome() || options.quiet ||
                options.report == ReportFormat::Json || options.summary || options.syslog);
    }
};

// Reads an age as --older-than takes it: a whole number of hours ("12h"), days ("30d", or a bare
// "30") or weeks ("2w"), at least an hour and at most kMaxAgeSeconds; nothing otherwise. `text` is
// untrusted.
std::optional<long> parseAge(std::string_view text);

// An age as the heading names it: in weeks, days or hours, whichever divides it.
std::string ageText(long seconds);

// --age-from's words: "received", "date", "first-seen". `text` is untrusted.
std::optional<AgeFrom> parseAgeFrom(std::string_view text);
const char* ageFromName(AgeFrom from);
