#include "job_run.h"

#include "first_seen.h"
#include "job.h"
#include "match.h"
#include "password.h"
#include "pop3.h"
#include "run_log.h"
#include "run_report.h"
#include "secret.h"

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

namespace {

// Says why the run cannot go on; what the run printed before stays before it.
int refuse(const char* program, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return kExitUsage;
}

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
    const std::string mailbox =
        job.user.value_or("") + "@" + job.address->host + ":" + std::to_string(job.address->port);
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

// The run itself: the rules, the first-seen state, the password, the session.
RunEnd runSession(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
                  WalkObserver* observer) {
    std::string error;
    // Compiled before any connection and before the password is fetched, so that a bad rule
    // costs nothing.
    std::optional<HeadRules> rules;
    if (!compileJobRules(job, rules, error))
        return {std::nullopt, refuse(program, error)};
    // Locked before anything connects, and held to the end: two runs on one mailbox must not
    // mix their first sightings.
    FirstSeenState firstSeen;
    if (job.needsUidls() && job.address && !openFirstSeen(job, firstSeen, error))
        return {std::nullopt, refuse(program, error)};
    Secret password;
    if (!fetch(password, error))
        return {std::nullopt, refuse(program, error)};
    const SessionOutcome outcome =
        pop3session(job, password.view(), rules ? &*rules : nullptr, stderr,
                    job.needsUidls() ? &firstSeen : nullptr, observer);
    password.clear();
    return {outcome, exitStatusFor(outcome)};
}

} // namespace

int runJob(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
           const std::string& account) {
    const SessionOptions& options = job.options;
    const bool json = options.report == ReportFormat::Json;
    if (!json && !options.summary && !options.syslog)
        return runSession(program, job, fetch, nullptr).exitStatus;
    std::optional<DivertedOutput> diverted;
    if (json)
        diverted.emplace();
    RunReport report(job, diverted ? diverted->fd() : -1);
    const RunEnd end = runSession(program, job, fetch, &report);
    diverted.reset();
    if (json)
        std::printf("%s\n", report.runObject(end, account).c_str());
    std::fflush(stdout);
    if (options.summary)
        std::fprintf(stderr, "%s\n", report.summaryLine(end).c_str());
    if (options.syslog)
        logRun(job, report, end, account, {});
    return end.exitStatus;
}
