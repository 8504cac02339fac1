/*
 * Builds monotonic deadlines where an empty one means no limit, picks the sooner of two, turns
 * what is left into a poll(2) timeout, and words why a wait ran out.
 */
#include "base/deadline.h"

#include <algorithm>
#include <climits>

Deadline Deadline::after(int seconds) {
    Deadline deadline;
    if (seconds > 0)
        deadline.at_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    return deadline;
}

Deadline Deadline::earlier(const Deadline& other) const {
    if (!at_)
        return other;
    if (!other.at_)
        return *this;
    // On a tie this one is kept; an unset deadline never wins over a set one.
    return *at_ <= *other.at_ ? *this : other;
}

bool Deadline::hasPassed() const {
    return at_ && std::chrono::steady_clock::now() >= *at_;
}

int Deadline::remainingMilliseconds() const {
    if (!at_)
        return -1;
    const auto left = *at_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    // Rounded up so a wait never ends early: 1.2 ms left gives 2. The result is capped at INT_MAX
    // to fit poll's int.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, INT_MAX));
}

std::string timeLimitReason(const TimeLimits& limits, bool runTimeUp) {
    // The accounts-run bound is checked first, so its wording wins whenever it is set.
    if (runTimeUp && limits.accountsRunSeconds > 0)
        return "the run of accounts is limited to " + std::to_string(limits.accountsRunSeconds) +
               " seconds (--run-max-time)";
    return runTimeUp
               ? "the whole run is limited to " + std::to_string(limits.runSeconds) + " seconds"
               : "no answer within " + std::to_string(limits.replySeconds) + " seconds";
}
