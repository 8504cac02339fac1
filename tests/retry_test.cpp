// The retries of an accounts run against a clock of the test's: which tries run, with what
// --max-time, after which delays, and what is said.
#include "run/job_run.h"
#include "run/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryDelay, DoublesFromTheFirstAndStopsAtTheLongest) {
    struct Case {
        int retry, maxTime, delay;
    };
    const Case cases[] = {
        {1, 0, kFirstRetryDelaySeconds},     // no --max-time: the first delay as it is
        {2, 0, 2 * kFirstRetryDelaySeconds}, // doubled for the second
        {3, 0, 4 * kFirstRetryDelaySeconds}, // and again
        {10, 0, kMaxRetryDelaySeconds},      // 4 * 2^9 would pass the longest
        {1, 3600, kFirstRetryDelaySeconds},  // a long --max-time changes nothing
        {1, 64, 4},                          // 64 / 16: the first delay still
        {1, 48, 3},                          // a sixteenth of a shorter one
        {1, 10, 1},                          // at least a second
        {3, 10, 4},                          // doubled from there
        {1, 1, 1},                           // even for the shortest
        {30, 0, kMaxRetryDelaySeconds},      // many doublings do not overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(retryDelaySeconds(c.retry, c.maxTime), c.delay)
            << c.retry << " within " << c.maxTime;
}

// A run of tries on a clock that only moves when a try takes time or the retries sleep.
struct Trial {
    Trial(std::vector<int> statuses, int tryMilliseconds = 0)
        : statuses(std::move(statuses)), tryMilliseconds(tryMilliseconds) {}

    std::vector<int> statuses;      // what each try returns (the last repeats)
    int tryMilliseconds = 0;        // how long each try takes
    std::vector<int> maxTimesSeen;  // the --max-time each try was given
    std::vector<int> sleeps;        // the delays slept
    std::vector<std::string> lines; // what was said
    milliseconds now{0};

    int run(int retries, int maxTime) {
        const RetryClock clock{[this] { return std::chrono::steady_clock::time_point(now); },
                               [this](int s) {
                                   sleeps.push_back(s);
                                   now += seconds(s);
                               }};
        return runWithRetries(
            retries, maxTime,
            [this](int given) {
                maxTimesSeen.push_back(given);
                now += milliseconds(tryMilliseconds);
                const size_t i = std::min(maxTimesSeen.size(), statuses.size()) - 1;
                return statuses[i];
            },
            [this](const std::string& line) { lines.push_back(line); }, clock);
    }
};

constexpr int kLater = kExitTryLater;

TEST(Retries, TryAgainAfterDoublingDelaysUntilATryDoesNotSayTryLater) {
    Trial trial{{kLater, kLater, 0}};
    EXPECT_EQ(trial.run(3, 0), 0);
    EXPECT_EQ(trial.maxTimesSeen, (std::vector<int>{0, 0, 0})); // no --max-time: none each
    EXPECT_EQ(trial.sleeps, (std::vector<int>{4, 8}));
    EXPECT_EQ(trial.lines,
              (std::vector<std::string>{
                  "try 2 of 4 in 4 s: the last try ended with exit status 6 (try again later)",
                  "try 3 of 4 in 8 s: the last try ended with exit status 6 (try again later)"}));
}

TEST(Retries, EndWithTryLaterOnceTheyAreSpent) {
    Trial trial{{kLater}};
    EXPECT_EQ(trial.run(2, 0), kLater);
    EXPECT_EQ(trial.maxTimesSeen.size(), 3u); // N + 1 tries
    EXPECT_EQ(trial.sleeps, (std::vector<int>{4, 8}));
    EXPECT_EQ(trial.lines.back().substr(0, 17), "try 3 of 3 in 8 s");
}

// Only exit status 6 is tried again: a refused login, a lost connection, a refused QUIT (which
// may have deleted) are not.
TEST(Retries, OtherStatusesAreNotTriedAgain) {
    for (const int status : {0, kExitUsage, kExitConnection, kExitLoginRefused, kExitRefused,
                             kExitFilterNotRun, 255}) {
        Trial trial{{status}};
        EXPECT_EQ(trial.run(5, 0), status);
        EXPECT_EQ(trial.maxTimesSeen.size(), 1u) << status;
        EXPECT_TRUE(trial.lines.empty()) << status;
    }
    Trial none{{kLater}};
    EXPECT_EQ(none.run(0, 60), kLater); // retry 0: one try, as without the option
    EXPECT_EQ(none.maxTimesSeen, std::vector<int>{60});
    EXPECT_TRUE(none.lines.empty());
}

// With --max-time the tries share it: each retry runs with what is left after its delay, and a
// retry that would have less than a second is not made.
TEST(Retries, ShareTheMaxTimeAndStartNoneTooLate) {
    Trial trial{{kLater}, 1500}; // each try takes 1.5 s
    EXPECT_EQ(trial.run(5, 10), kLater);
    // 10 s: try 1 at 0 (to 1.5); delay 1 -> try 2 at 2.5 with 7 s left (to 4); delay 2 -> try 3
    // at 6 with 4 s left (to 7.5); delay 4 would leave -1.5 s: no try 4.
    EXPECT_EQ(trial.maxTimesSeen, (std::vector<int>{10, 7, 4}));
    EXPECT_EQ(trial.sleeps, (std::vector<int>{1, 2}));
    EXPECT_EQ(trial.lines.back(), "no try 4 of 6: it would start too late for --max-time (10 s)");
    EXPECT_EQ(trial.lines.size(), 3u);
}

// Exactly a second left after the delay is enough; a millisecond less is not.
TEST(Retries, ARetryNeedsAWholeSecondOfTheMaxTime) {
    Trial enough{{kLater, 0}, 1000};
    EXPECT_EQ(enough.run(1, 3), 0); // 3 s: 1 spent, 1 of delay, 1 left
    EXPECT_EQ(enough.maxTimesSeen, (std::vector<int>{3, 1}));
    Trial late{{kLater, 0}, 1001};
    EXPECT_EQ(late.run(1, 3), kLater); // 0.999 s would be left: not tried, nor slept for
    EXPECT_EQ(late.maxTimesSeen, std::vector<int>{3});
    EXPECT_TRUE(late.sleeps.empty());
}

} // namespace
