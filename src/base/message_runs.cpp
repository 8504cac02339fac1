/*
 * Keeps a set of message numbers as runs of consecutive numbers plus a running count, so memory
 * grows with the breaks between numbers, not with the numbers. add extends the last run or appends
 * one, keepUpTo trims from the back, contains searches the sorted runs, and Cursor reads them back
 * in order without expanding them.
 */
#include "base/message_runs.h"

#include <algorithm>
#include <climits>

MessageRuns MessageRuns::upTo(int last) {
    MessageRuns all;
    if (last >= 1) {
        all.runs_.push_back({1, last});
        all.count_ = static_cast<size_t>(last);
    }
    return all;
}

bool MessageRuns::startsRun(int number) const {
    // A last run that ends at INT_MAX always starts a new run, because last + 1 would overflow.
    return runs_.empty() || runs_.back().last == INT_MAX || runs_.back().last + 1 != number;
}

void MessageRuns::add(int number) {
    ++count_;
    if (!startsRun(number)) {
        runs_.back().last = number;
        return;
    }
    runs_.push_back({number, number});
}

void MessageRuns::keepUpTo(int last) {
    while (!runs_.empty() && runs_.back().first > last) {
        count_ -= static_cast<size_t>(runs_.back().last - runs_.back().first) + 1;
        runs_.pop_back();
    }
    if (!runs_.empty() && runs_.back().last > last) {
        // For a last run 3..10 and `last` 7, the count drops by 3 and the run becomes 3..7.
        count_ -= static_cast<size_t>(runs_.back().last - last);
        runs_.back().last = last;
    }
}

bool MessageRuns::contains(int number) const {
    // The first run that ends at or after `number`: the only one that can hold it.
    const auto run = std::lower_bound(runs_.begin(), runs_.end(), number,
                                      [](const Run& r, int n) { return r.last < n; });
    return run != runs_.end() && run->first <= number;
}

int MessageRuns::Cursor::next() {
    const Run& run = (*runs_)[run_];
    const int number = static_cast<int>(run.first + offset_);
    if (number == run.last) {
        ++run_;
        offset_ = 0;
    } else {
        ++offset_;
    }
    return number;
}
