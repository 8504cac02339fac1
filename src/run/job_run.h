// One run of a mailbox job: what every front end does once it has built a job. It compiles the
// job's header rules, fetches the password, runs the session, wipes the password and turns the
// session's outcome into the exit status that scripts read.
#pragma once

#include "base/deadline.h"
#include "job/outcome.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

class HeadRules;
struct MailboxJob;
struct RunRecord;
class Secret;

// The exit status that tells a caller how the session ended.
int exitStatusFor(SessionOutcome outcome);

// Says on standard error why a run cannot go on, as "PROGRAM: why" (after what the run printed
// on standard output so far), and returns kExitUsage.
int refuse(const char* program, const std::string& why);

// Fills `password` from where the job says it comes from; false, with a sentence in `error`, when
// it cannot. The password is a secret: it goes nowhere but into `password`.
using PasswordFetch = std::function<bool(Secret& password, std::string& error)>;

// Reads the password from the file, the environment variable or the command the job names
// (readPasswordFile, readPasswordEnv, readPasswordCommand with the job's --max-time). The file,
// the variable and the command's output are untrusted.
bool readJobPassword(const MailboxJob& job, Secret& password, std::string& error);

// Compiles the rules that judge the job's heads (its --match expressions, and its --older-than
// when the head dates the message, taking ages from now) into `rules`; leaves it empty when no
// rule reads a head. False, with PCRE2's message in `error`, for an expression that does not
// compile. The expressions are untrusted.
bool compileJobRules(const MailboxJob& job, std::optional<HeadRules>& rules, std::string& error);

// What a front end asks of a run beyond its job: the command line and the accounts file take the
// defaults; the web page asks for the rest.
struct RunFrontEnd {
    // Where the session says its failures (a lost connection, explanations).
    FILE* errors = stderr;
    // The run is for a web page's visitor: another run holding the mailbox is said on `errors`
    // without the lock file's path ("another run holds the mailbox USER@HOST:PORT: try again
    // later; no connection was tried"), since the page tells visitors nothing of this machine.
    bool forVisitor = false;
    // The request gave no password: none is sent (the session says that none was given).
    bool noPassword = false;
    // Set: when the whole run must be over, fixed before the run began (see RunContext).
    Deadline runEnds;
    // The run is logged (see logRun) whatever --syslog says, with the client's address (a CGI
    // request's REMOTE_ADDR; empty: none), so that a web form that empties mailboxes leaves a
    // trace whatever its page shows.
    bool logged = false;
    std::string client;
    // Gets what the run did, from its report, and how it ended; null: not wanted.
    RunRecord* record = nullptr;
};

// Runs `job`, whose settings the front end has checked: compiles its header rules, then fetches
// the password with `fetch` (either failing is said on standard error as "PROGRAM: why" and gives
// kExitUsage, with nothing connected), takes the mailbox's lock (another run holding it is said
// in one line and gives kExitTryLater; a run without a lock file says so at -v -v), runs the
// session with its failures on `frontEnd.errors`, wipes the password and returns the exit status.
// With --report=json standard output carries JSON Lines instead of the usual lines (see
// run_report.h); with --summary one line on standard error ends the run; with --syslog one line
// goes to the system log. `account` names the account of an accounts run in them (empty: none).
int runJob(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
           const std::string& account = {}, const RunFrontEnd& frontEnd = {});
