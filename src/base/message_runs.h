// Message numbers kept as runs of consecutive numbers. A walk that deletes every message of a
// mailbox the server says holds 2^31 of them must not hold 2^31 numbers: a plain delete is one run
// however long it is, and a filtered walk holds one run per stretch of selected messages.
#pragma once

#include <cstddef>
#include <vector>

class MessageRuns {
  public:
    // A stretch of consecutive message numbers, `first` to `last`, both included.
    struct Run {
        int first;
        int last;
    };

    // Every number from 1 to `last` (none when `last` is below 1), as one run.
    static MessageRuns upTo(int last);

    // Adds `number`. A number one above the last one added extends the last run; any other starts
    // a new run (numbers may come in any order, they are kept in the order added).
    void add(int number);

    // Whether adding `number` now would start a new run instead of extending the last one.
    bool startsRun(int number) const;

    // Whether `number` was added. Only for numbers added in ascending order (the runs are then
    // sorted and searched by halves).
    bool contains(int number) const;

    // Drops every number above `last`. Only for numbers added in ascending order.
    void keepUpTo(int last);

    bool empty() const { return runs_.empty(); }

    // How many numbers were added.
    size_t count() const { return count_; }

    const std::vector<Run>& runs() const { return runs_; }

    // Reads the numbers back one at a time, in the order added.
    class Cursor {
      public:
        explicit Cursor(const MessageRuns& runs) : runs_(&runs.runs_) {}
        bool atEnd() const { return run_ >= runs_->size(); }
        // The next number; only when !atEnd().
        int next();

      private:
        const std::vector<Run>* runs_;
        size_t run_ = 0;
        long offset_ = 0; // within the current run
    };

  private:
    std::vector<Run> runs_;
    size_t count_ = 0;
};
