// Mailbox session: one POP3 conversation (RFC 1939) that logs in, asks STAT for the number of
// messages and then reports it, deletes every message, or lets a filter command choose which to
// delete. Once logged in the session always ends with QUIT, which is when the server carries out
// the deletions; on every path that loses the connection it sends nothing more, so that nothing is
// deleted.
#pragma once

#include "base/deadline.h"
#include "job/outcome.h"
#include "net/connection.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

class FirstSeenState;
class HeadRules;
struct Session;
struct MailboxJob;
class WalkObserver;

// What one run of a job brings its session besides the job and the password.
struct RunContext {
    const HeadRules* rules = nullptr;    // the job's compiled header rules; null: none reads heads
    FirstSeenState* firstSeen = nullptr; // opened and locked, for a job dating by first sighting
    WalkObserver* observer = nullptr;    // told what the session does; null: nobody keeps account
    FILE* errors = stderr;               // failures to connect, a lost connection, explanations
    FILE* out = stdout; // the lines people and scripts read: counts, deletions, refusals
    // When set, the moment the whole run must be over, fixed by a caller whose run began before
    // the session (a CGI request, which read its form data first): the session keeps to it
    // instead of counting the job's --max-time from its own start.
    Deadline runEnds;
};

// Runs one conversation for `job`: with the server job.address names (job.server, as given, names
// it in messages). An absent server is never looked up and a server that did not parse is not
// reached; an absent user name or `password` is never sent (a CGI request may lack them).
// Progress, results and the server's refusals go to run.out (standard output unless the caller
// says otherwise); the failure to connect and a lost connection are reported on run.errors. With
// job.deletes() the selected messages are deleted; with a filter command each message's head (TOP
// with job.bodyLines body lines) is judged by that command, with the compiled header `rules`
// (job.matches) or job.largerThan by those (a walk even without deleting: a dry run), otherwise
// every message is selected. The job's options may speed the walk up (pipelining, parallel
// filters); its output and outcome stay those of a walk that sends one command at a time. Its time
// limits bound every wait on the server and the whole run, which starts here (before the name
// lookup). With options.starttls the session asks for TLS (STLS) before anything of the login goes
// out, and gives up (NoConnection) when the server does not offer it, refuses it or fails the
// certificate checks. With a SASL options.auth it logs in with AUTH, the password being the access
// token for XOAUTH2 and OAUTHBEARER, and only when the server lists the mechanism in its CAPA
// reply. The credentials are never printed, at any verbosity. A refusal of the login, of STAT or of
// QUIT whose response code (RFC 2449, RFC 3206) says to try again later ends in TryLater, with the
// code explained on `errStream`; never after a DELE may have gone out (QUIT's refusal then stays
// QuitRefused). A job that dates messages by their first sighting needs `firstSeen`, its mailbox's
// state, opened and locked (see walkMailbox). An `observer` is told of the STAT count, of what the
// walk does (see walkMailbox) and of a QUIT that committed. Server replies are untrusted.
SessionOutcome pop3session(const MailboxJob& job, std::optional<std::string_view> password,
                           const RunContext& run);

// The same with the parts of a RunContext given one by one.
SessionOutcome pop3session(const MailboxJob& job, std::optional<std::string_view> password,
                           const HeadRules* rules, FILE* errStream,
                           FirstSeenState* firstSeen = nullptr, WalkObserver* observer = nullptr);

// The conversation of pop3session on a connection already open to the job's server: from the
// greeting to QUIT. Takes the connection over and closes it. The time limits are those the
// connection carries (conn.limits), not those of the job.
SessionOutcome pop3conversation(Connection conn, const MailboxJob& job,
                                std::optional<std::string_view> password, const HeadRules* rules,
                                FILE* errStream, FirstSeenState* firstSeen = nullptr,
                                WalkObserver* observer = nullptr);

// The same with the parts of a RunContext (but for the whole run's end) given together.
SessionOutcome pop3conversation(Connection conn, const MailboxJob& job,
                                std::optional<std::string_view> password, const RunContext& run);

// Opens the connection to the job's server as pop3session does (the job's time limits, the whole
// run ending at `runEnds` when it is set, TLS from the start for pop3s:// with the job's TLS
// trust): closed when there is none, after a line on `errStream` that says so (and at -v with
// explanations, why).
Connection openJobConnection(const MailboxJob& job, FILE* errStream, Deadline runEnds = {});

// Readies `session` for a conversation with the job's server over `conn`: whom it names in its
// messages, whom the certificate must name after STLS, where errors go.
void beginSession(Session& session, Connection conn, const MailboxJob& job, FILE* errStream);

// Reads the server's greeting (RFC 1939, section 4) into the session's buffer, waiting for it no
// longer than a server that greets at once needs; nullptr when none came (at -v with
// explanations, a plain connection hints at pop3s://). The greeting is untrusted.
const char* readGreeting(Session& session, const MailboxJob& job);

// Reads the message count out of a STAT reply as sscanf(reply, "+OK %ld", &count) would: the
// literal "+OK", optional white space, a signed decimal number. Returns -1 when the reply does not
// fit; a count beyond the range of long is clamped instead of overflowing. `reply` is untrusted.
long parseStatCount(std::string_view reply);
