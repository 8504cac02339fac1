/*
 * Repeats a run that ends with the try-later status, waiting a doubling delay between tries and
 * sharing one --max-time budget across all of them. runJobWithRetries adapts runJob to the TryRun
 * shape and writes each notice to standard error. runWithRetries holds the loop and asks
 * retryDelaySeconds for each wait. The clock is a parameter so a test can supply its own time and
 * sleep.
 */
#include "run/retry.h"

#include "job/job.h"
#include "run/job_run.h"

#include <algorithm>
#include <cstdio>
#include <thread>

int retryDelaySeconds(int retry, int maxTimeSeconds) {
    int delay = kFirstRetryDelaySeconds;
    if (maxTimeSeconds > 0)
        delay = std::clamp(maxTimeSeconds / kRetryDelayShare, 1, kFirstRetryDelaySeconds);
    // The delay doubles once for each earlier retry and stops once it reaches the cap, so a large
    // retry number cannot overflow. Without a limit, retries 1 to 4 wait 4, 8, 16 and 32 s.
    for (int i = 1; i < retry && delay < kMaxRetryDelaySeconds; ++i)
        delay *= 2;
    return std::min(delay, kMaxRetryDelaySeconds);
}

RetryClock systemRetryClock() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }};
}

int runWithRetries(int retries, int maxTimeSeconds, const TryRun& run,
                   const std::function<void(const std::string& line)>& say,
                   const RetryClock& clock) {
    using std::chrono::milliseconds;
    const auto start = clock.now();
    const std::string tries = std::to_string(retries + 1);
    int status = run(maxTimeSeconds);
    // Only the try-later status is retried. Any other status, success included, ends the loop.
    for (int retry = 1; retry <= retries && status == kExitTryLater; ++retry) {
        const int delay = retryDelaySeconds(retry, maxTimeSeconds);
        const std::string which = "try " + std::to_string(retry + 1) + " of " + tries;
        int left = 0; // the --max-time of the retry: 0, none
        if (maxTimeSeconds > 0) {
            const auto spent =
                std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
            // This is the time left once the coming delay is over: with a 60 s limit, 10 s already
            // spent and a 4 s delay, 46000 ms remain and the retry runs with 46 s.
            const long long leftMs = 1000LL * (maxTimeSeconds - delay) - spent;
            // Less than a second would give the retry a --max-time of 0, which would mean no limit
            // at all.
            if (leftMs < 1000) {
                say("no " + which + ": it would start too late for --max-time (" +
                    std::to_string(maxTimeSeconds) + " s)");
                break;
            }
            left = static_cast<int>(leftMs / 1000);
        }
        say(which + " in " + std::to_string(delay) +
            " s: the last try ended with exit status 6 (try again later)");
        clock.sleep(delay);
        status = run(left);
    }
    return status;
}

int runJobWithRetries(const char* program, const MailboxJob& job, const PasswordFetch& fetch,
                      const std::string& account, const std::string& prefix) {
    const auto run = [&](int maxTimeSeconds) {
        // An unchanged limit runs the job as it is; only a reduced one needs a copy carrying the
        // new value.
        if (maxTimeSeconds == job.options.maxTimeSeconds)
            return runJob(program, job, fetch, account);
        MailboxJob again = job;
        again.options.maxTimeSeconds = maxTimeSeconds;
        return runJob(program, again, fetch, account);
    };
    const auto say = [&](const std::string& line) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
        std::fflush(stderr);
    };
    return runWithRetries(job.retries, job.options.maxTimeSeconds, run, say);
}
