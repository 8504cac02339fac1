// Time limits: the deadline of one wait, and the limits of a whole run (--timeout and --max-time,
// or the CGI's own). Every wait of the network layer, the filter and the password command is
// bounded by one of these.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// A moment that a wait must not outlast, or none at all. Waits are measured on the monotonic
// clock, so that a change of the system's time neither ends nor stretches them.
class Deadline {
  public:
    // No limit.
    Deadline() = default;

    // `seconds` from now; 0 or less: no limit.
    static Deadline after(int seconds);

    // The sooner of the two.
    Deadline earlier(const Deadline& other) const;

    bool isSet() const { return at_.has_value(); }
    bool hasPassed() const;

    // What is left, in whole milliseconds rounded up, for poll(2): -1 (wait forever) without a
    // limit, 0 once it has passed.
    int remainingMilliseconds() const;

  private:
    std::optional<std::chrono::steady_clock::time_point> at_;
};

// The time limits of one run: --timeout and --max-time, or the CGI's own.
struct TimeLimits {
    int replySeconds = 0; // each lookup, connect, handshake, send and whole reply line; 0: none
    int runSeconds = 0;   // the whole run, from the name lookup to QUIT; 0: none
    // The bound of the run of accounts whose end set runSeconds (what was left of it); 0: none.
    int accountsRunSeconds = 0;
    Deadline runEnds; // when the whole run must be over: Deadline::after(runSeconds) at its start

    // The deadline of one wait that starts now: the reply limit, cut short by the run's end.
    Deadline forOneWait() const { return Deadline::after(replySeconds).earlier(runEnds); }
};

// Why a wait ran out, for a message after "Gave up on HOST: ": "no answer within N seconds" for
// the reply limit, "the whole run is limited to N seconds" when `runTimeUp`, or "the run of
// accounts is limited to N seconds (--run-max-time)" when the accounts run's bound set it.
std::string timeLimitReason(const TimeLimits& limits, bool runTimeUp);
