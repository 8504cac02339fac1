/*
 * Keeps message numbers as runs of consecutive numbers with a count, and gives them back one at a
 * time through a cursor.
 */
#include "message_runs.h"

#include <climits>

void MessageRuns::add(int number) {
    ++count_;
    // The INT_MAX test keeps last + 1 from overflowing.
    if (!runs_.empty() && runs_.back().last != INT_MAX && runs_.back().last + 1 == number) {
        runs_.back().last = number;
        return;
    }
    runs_.push_back({number, number});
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
