#include "run/job_run.h"

#include "job/job.h"
#include "judge/match.h"
#include "net/certificate.h"
#include "run/job_lock.h"
#include "run/oauth2_run.h"
#include "run/run_log.h"
#include "run/run_report.h"
#include "session/pop3.h"
#include "session/server_info.h"
#include "state/first_seen.h"
#include "state/mailbox_lock.h"
#include "system/password.h"
#include "system/secret.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

int exitStatusFor(SessionOutcome outcome) {
    switch (outcome) {
    case SessionOutcome::Completed:
        return kExitSuccess;
    case SessionOutcome::NoConnection:
    case SessionOutcome::ConnectionLost:
        return kExitConnection;
    case SessionOutcome::LoginRefused:
        return kExitLoginRefused;
    case SessionOutcome::StatRefused:
    case SessionOutcome::QuitRefused:
    case SessionOutcome::QuitUnanswered:
    case SessionOutcome::UndoFailed:
    case SessionOutcome::ListRefused:
        return kExitRefused;
    case SessionOutcome::StateNotSaved:
        return kExitUsage;
    case SessionOutcome::TryLater:
        return kExitTryLater;
    case SessionOutcome::FilterNotRun:
        return kExitFilterNotRun;
    }
    return kExitConnection;
}

bool readJobPassword(const MailboxJob& job, Secret& password, std::string& error) {
    switch (job.passwordSource) {
    case PasswordSource::File:
        return readPasswordFile(job.passwordFrom, password, error);
    case PasswordSource::Environment:
        return readPasswordEnv(job.passwordFrom, password, error);
    case PasswordSource::Command:
        return readPasswordCommand(
            job.passwordFrom, passwordCommandSeconds(job.options.maxTimeSeconds), password, error);
    case PasswordSource::Argument:
        break;
    }
    error = "no password source";
    return false;
}

int refuse(const char* program, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return kExitUsage;
}

namespace {

// The age rule that dates a message by its head, when the job has one; its ages are taken from
// the run's start.
std::optional<AgeRule> ageRuleOf(const MailboxJob& job) {
    if (!job.olderThan || job.ageFrom == AgeFrom::FirstSeen)
        return std::nullopt;
    return AgeRule{*job.olderThan,
                   job.ageFrom == AgeFrom::Date ? DateField::Date : DateField::Received,
                   std::time(nullptr)};
}

// Opens and locks the first-seen state of the job's mailbox (its user, server and port), in the
// job's state folder or the default one; false, with a sentence in `error`, when it cannot be used.
bool openFirstSeen(const MailboxJob& job, FirstSeenState& state, std::string& error) {
    std::optional<std::string> dir = job.stateDir;
    if (!dir && !(dir = defaultStateDir(error)))
        return false;
    const std::string mailbox = mailboxName(job);
    switch (FirstSeenState::open(*dir, mailbox, state, error)) {
    case FirstSeenState::Opened::Ok:
        return true;
    case FirstSeenState::Opened::Busy:
        error = "another run is using the first-seen state of " + mailbox + " in " + *dir +
                "; try again when it has ended";
        return false;
    case FirstSeenState::Opened::Failed:
        return false;
    }
    return false;
}

// The job with what is left of its --max-time at `until` (the run's end, counted from before the
// wait for the lock), so that the wait and the session together keep to it; the job as it is
// when it has no limit. At least a second is left: the lock was had before the limit passed.
MailboxJob withTimeLeft(const MailboxJob& job, const Deadline& until) {
    MailboxJob shortened = job;
    if (until.isSet()) {
        constexpr int kMillisecondsPerSecond = 1000;
        const int left = until.remainingMilliseconds();
        shortened.options.maxTimeSeconds =
            std::max(1, (left + kMillisecondsPerSecond - 1) / kMillisecondsPerSecond);
    }
    return shortened;
}

} // namespace

bool compileJobRules(const MailboxJob& job, std::optional<HeadRules>& rules, std::string& error) {
    if (!job.readsHeads())
        return true;
    rules = HeadRules::compile(job.matches, job.ignoreCase, error, ageRuleOf(job));
    return rules.has_value();
}

namespace {

// While it lives, standard output goes to /dev/null, so that no usual line (nor a filter's
// output, which shares it) mixes with the JSON Lines; fd() is the standard output it took over,
// for those lines. Put back when it goes. The descriptor is closed on exec: filters never get it.
class DivertedOutput {
  public:
    DivertedOutput() {
        std::fflush(stdout);
        saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            dup2(null, STDOUT_FILENO);
        if (null >= 0)
            close(null);
    }
    ~DivertedOutput() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    DivertedOutput(const DivertedOutput&) = delete;
    DivertedOutput& operator=(const DivertedOutput&) = delete;

    int fd() const { return saved_ >= 0 ? saved_ : STDOUT_FILENO; }

  private:
    int saved_ = -1;
};

// A trust file that cannot be used is the user's mistake, said before anything connects as an
// unreadable password file is; the handshake reads it again.
bool checkJobTrust(const MailboxJob& job, std::string& error) {
    return !job.options.tls.trustFile || checkTrustFile(*job.options.tls.trustFile, error);
}

// The session's outcome for an OAuth 2.0 step that gave no access token.
std::optional<SessionOutcome> oauth2Outcome(OAuth2End end) {
    switch (end) {
    case OAuth2End::Ended:
    case OAuth2End::Refused:
        return SessionOutcome::LoginRefused;
    case OAuth2End::Unreachable:
        return SessionOutcome::TryLater;
    case OAuth2End::Untrusted:
        return SessionOutcome::NoConnection;
    case OAuth2End::Ok:
    case OAuth2End::Usage:
        break;
    }
    return std::nullopt;
}

// The job as its session runs it: with OAuth 2.0 the default login is XOAUTH2.
MailboxJob bearerJob(const MailboxJob& job) {
    MailboxJob bearer = job;
    if (bearer.oauth2.isSet() && bearer.options.auth == SaslMechanism::User)
        bearer.options.auth = SaslMechanism::XOAuth2;
    return bearer;
}

// Fills `password` with the job's password, or with OAuth 2.0 its access token (the mailbox's
// lock held); nothing, or the run's end when it cannot.
std::optional<RunEnd> takeCredential(const char* program, const MailboxJob& job,
                                     const PasswordFetch& fetch, const Deadline& until,
                                     const std::string& account, Secret& password) {
    std::string error;
    if (!job.oauth2.isSet()) {
        if (!fetch(password, error))
            return RunEnd{std::nullopt, refuse(program, error)};
        return std::nullopt;
    }
    const OAuth2End end = oauth2RunToken(job, until, account, password, error);
    if (!error.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    }
    if (end == OAuth2End::Ok)
        return std::nullopt;
    return RunEnd{oauth2Outcome(end), oauth2ExitStatus(end)};
}

// --server-info: no rules, no lock (it deletes nothing), and the password only when it logs in.
int runServerInfo(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
                  const std::string& account) {
    std::string error;
    if (!checkJobTrust(job, error))
        return refuse(program, error);
    Secret password;
    // Locked for the refresh alone: --server-info deletes nothing.
    const Deadline until = Deadline::after(job.options.maxTimeSeconds);
    std::optional<MailboxLock> lock;
    if (job.user && job.oauth2.isSet()) {
        std::string message;
        lock.emplace();
        if (lockJobMailbox(job, until, *lock, message) == MailboxLocking::Busy) {
            std::fprintf(stderr, "%s: %s\n", program, message.c_str());
            return kExitTryLater;
        }
    }
    if (job.user)
        if (const auto ended = takeCredential(program, job, fetch, until, account, password))
            return ended->exitStatus;
    lock.reset();
    const SessionOutcome outcome = serverInfoSession(
        bearerJob(job), job.user ? std::optional<std::string_view>(password.view()) : std::nullopt,
        stderr);
    password.clear();
    return exitStatusFor(outcome);
}

// The run itself: the rules, the first-seen state, the password, the session.
RunEnd runMailboxSession(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
                         WalkObserver* observer, const std::string& account,
                         const RunFrontEnd& frontEnd) {
    std::string error;
    // Compiled before any connection and before the password is fetched, so that a bad rule
    // costs nothing.
    std::optional<HeadRules> rules;
    if (!compileJobRules(job, rules, error) || !checkJobTrust(job, error))
        return {std::nullopt, refuse(program, error)};
    // Taken before anything connects and held to the end, whichever way the run ends: one run
    // at a time on a mailbox. A wait for it counts against --max-time.
    const Deadline until = Deadline::after(job.options.maxTimeSeconds);
    MailboxLock lock;
    std::string message;
    switch (lockJobMailbox(job, until, lock, message)) {
    case MailboxLocking::Busy:
        std::fflush(stdout);
        if (frontEnd.forVisitor)
            std::fprintf(frontEnd.errors,
                         "another run holds the mailbox %s: try again later; no connection was "
                         "tried\n",
                         mailboxName(job).c_str());
        else
            std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        return {SessionOutcome::TryLater, kExitTryLater};
    case MailboxLocking::Unlocked:
        // At -v -v, not -v: the lines -v adds are ones scripts and people have long read, and a
        // run without a lock is a run as every run was before locks.
        if (job.verbose > 1 && !message.empty())
            std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        break;
    case MailboxLocking::Held:
        break;
    }
    const MailboxJob& timed =
        job.options.waitLock && until.isSet() ? withTimeLeft(job, until) : job;
    // Locked before anything connects, and held to the end: two runs on one mailbox must not
    // mix their first sightings.
    FirstSeenState firstSeen;
    if (timed.needsUidls() && timed.address && !openFirstSeen(timed, firstSeen, error))
        return {std::nullopt, refuse(program, error)};
    Secret password;
    if (const auto ended = takeCredential(program, timed, fetch, until, account, password))
        return *ended;
    RunContext run;
    run.rules = rules ? &*rules : nullptr;
    run.firstSeen = timed.needsUidls() ? &firstSeen : nullptr;
    run.observer = observer;
    run.errors = frontEnd.errors;
    run.runEnds = frontEnd.runEnds;
    const SessionOutcome outcome =
        pop3session(timed.oauth2.isSet() ? bearerJob(timed) : timed,
                    frontEnd.noPassword ? std::nullopt : std::optional(password.view()), run);
    password.clear();
    return {outcome, exitStatusFor(outcome)};
}

} // namespace

int runJob(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
           const std::string& account, const RunFrontEnd& frontEnd) {
    if (job.serverInfo)
        return runServerInfo(program, job, fetch, account);
    const SessionOptions& options = job.options;
    const bool json = options.report == ReportFormat::Json;
    // A dry run at a terminal says what the real run would do, as --summary would.
    const bool summary = options.summary || (options.onTerminal && job.walks() && !job.deletes());
    const bool logged = options.syslog || frontEnd.logged;
    if (!json && !summary && !logged && frontEnd.record == nullptr)
        return runMailboxSession(program, job, fetch, nullptr, account, frontEnd).exitStatus;
    std::optional<DivertedOutput> diverted;
    if (json)
        diverted.emplace();
    RunReport report(job, diverted ? diverted->fd() : -1, account);
    const RunEnd end = runMailboxSession(program, job, fetch, &report, account, frontEnd);
    if (json)
        report.writeHeldMessages();
    diverted.reset();
    if (json)
        std::printf("%s\n", report.runObject(end).c_str());
    std::fflush(stdout);
    if (summary)
        std::fprintf(stderr, "%s\n", report.summaryLine(end).c_str());
    if (logged)
        logRun(job, report, end, account, frontEnd.client);
    if (frontEnd.record != nullptr) {
        *frontEnd.record = report.record();
        frontEnd.record->outcome = end.outcome;
    }
    return end.exitStatus;
}
