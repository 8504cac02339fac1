// Retries of an accounts run: an account whose run ended with "try again later" (exit status 6:
// the mailbox in use, a login too soon, a passing server fault) is run again after a delay that
// doubles each time, within the account's --max-time.
#pragma once

#include "run/job_run.h"

#include <chrono>
#include <functional>
#include <string>

struct MailboxJob;

// The delay before the first retry. The usual holder of a mailbox is another client's session,
// which a POP3 client keeps for a few seconds (RFC 1939 expects a session to end soon), and a
// server's passing fault clears as fast: a few seconds often see it gone, and doubling from here
// reaches a minute by the fifth retry.
constexpr int kFirstRetryDelaySeconds = 4;

// The longest delay between two tries: a server that asks for minutes between logins
// (LOGIN-DELAY, commonly 300 to 900 seconds) is still tried within them, and ten retries with no
// --max-time end within an hour.
constexpr int kMaxRetryDelaySeconds = 300;

// With --max-time, the first delay is at most this share of it (and at least a second): a run
// given little time still fits several tries, as the doubling delays of n retries add up to
// (2^n - 1) times the first.
constexpr int kRetryDelayShare = 16;

// The delay in seconds before retry `retry` (1 for the first) of a run with `maxTimeSeconds`
// (0: none): kFirstRetryDelaySeconds, or less by kRetryDelayShare of the time limit, doubled for
// each retry before it, never more than kMaxRetryDelaySeconds.
int retryDelaySeconds(int retry, int maxTimeSeconds);

// Where the retries take the time and wait: the real clock, or a test's.
struct RetryClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(int seconds)> sleep;
};

// The steady clock and a real sleep.
RetryClock systemRetryClock();

// One try of the run, given the --max-time it has left (0: none); returns its exit status.
using TryRun = std::function<int(int maxTimeSeconds)>;

// Runs `run`, then again while it ends with kExitTryLater, up to `retries` more times, each after
// retryDelaySeconds. With `maxTimeSeconds` the tries share that time, counted from the start of
// the first: a retry is made only when at least a second of it is left once its delay is over,
// and it runs with what is left as its own --max-time; without, only `retries` and the delays
// bound them. Each retry, and a retry given up for want of time, is said by one line to `say`,
// without a line end ("try 2 of 3 in 4 s: ..."). Returns the status of the last try.
int runWithRetries(int retries, int maxTimeSeconds, const TryRun& run,
                   const std::function<void(const std::string& line)>& say,
                   const RetryClock& clock = systemRetryClock());

// Runs `job` with runJob, and with --retry (job.retries) again through runWithRetries: each try
// has what is left of the job's --max-time as its own, and each retry is said on standard error
// after `prefix` (the account's name where nothing else puts it there). `account` names the
// account in the report and the log line, as for runJob. `fetch` is asked for the password by
// every try.
int runJobWithRetries(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
                      const std::string& account = {}, const std::string& prefix = {});
