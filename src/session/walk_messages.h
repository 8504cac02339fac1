// The messages a walk has under way, and their per-message lines in message order. A pipelined
// walk judges several messages at once (their filters run in parallel, their DELEs' replies come
// later), yet its output must be the sequential walk's: each message's lines wait with it until
// every message before it is settled, then come out in message order on the walk's output.
#pragma once

#include "judge/filter_process.h"
#include "session/progress.h"
#include "session/walk_observer.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>

// A message being judged or deleted. Its output lines wait in `log` until every message before
// it is settled, so that they come out in message order whatever runs in parallel.
struct Message {
    int number = 0;
    std::string log;
    std::optional<FilterProcess> filter; // running, its input closed, verdict not yet taken
    std::optional<FilterResult> verdict; // known once the filter was waited for
    bool awaitingDele = false;           // DELE sent, reply not yet read
    bool deleteAccepted = false;         // the server accepted its DELE
    std::optional<HeadFields> head;      // for an observer: the fields of its head, once read
};

// The messages under way, in message order, and where their lines go.
class WalkMessages {
  public:
    // `out` takes every line. `oneAtATime`: each message is settled before the next is asked
    // about, so its lines are printed as they come about (nothing can come before them).
    // `progress` is told of every settled message and `observer` of each as it is settled, in
    // message order; either may be null.
    WalkMessages(FILE* out, bool oneAtATime, ProgressLine* progress, WalkObserver* observer)
        : out_(out), oneAtATime_(oneAtATime), progress_(progress), observer_(observer) {}

    FILE* out() const { return out_; }

    // Message `number`, after every message added before, is now under way.
    Message& add(int number);
    bool empty() const { return messages_.empty(); }
    // The oldest message under way; null when there is none.
    Message* oldest() { return messages_.empty() ? nullptr : &messages_.front(); }
    // The oldest message without a verdict; null when there is none.
    Message* firstUnjudged();
    // Drops, unsettled and unprinted, the messages after message `last` (waiting for their
    // filters). Returns how many of them had a filter running.
    int dropAfter(int last);
    // Drops every message under way, unprinted (waiting for any filter still running).
    void clear() { messages_.clear(); }

    // A line of `message`'s: printed now in a walk one message at a time, otherwise held until
    // every message before it is settled.
    void say(Message& message, const std::string& line);
    // Prints the lines of every message at the front that needs nothing more, tells the observer
    // of each, and the progress line of how far the walk has come (`deleted` messages deleted).
    void printSettled(long deleted);
    // The server refused the DELE of the oldest message: its lines come out with the refusal
    // (`reply`, untrusted), and every message after it is dropped unprinted.
    void printRefused(const char* reply);
    // Takes the progress line off the terminal before a line of its own is printed.
    void eraseProgress();

  private:
    void tellObserver(const Message& message);

    FILE* out_;
    bool oneAtATime_;
    ProgressLine* progress_;
    WalkObserver* observer_;
    std::deque<Message> messages_; // in message order, until settled and printed
    int settled_ = 0;              // the last message whose lines were printed
};
