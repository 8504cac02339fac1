// The progress line: how far a long walk over a mailbox has come, drawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdio>

// The walk must last this long before the line appears: shorter runs would only flicker.
constexpr std::chrono::milliseconds kProgressDelay{1000};
// The line is drawn at most ten times a second: more is more than anyone reads, and each draw
// costs a write to the terminal.
constexpr std::chrono::milliseconds kProgressInterval{100};

// One line on `stream` (a terminal) that says "N/TOTAL messages, D deleted, R/s", rewritten in
// place ("\r", then the text, then erase-to-end-of-line) and erased when the walk ends or
// something else must be printed. A disabled line draws nothing ever.
class ProgressLine {
  public:
    ProgressLine(FILE* stream, long total, bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Notes that `done` messages are settled, `deleted` of them deleted; draws when the walk has
    // lasted kProgressDelay and the last draw is kProgressInterval old.
    void update(long done, long deleted);

    // Takes the line off the terminal, so that other output starts on a clean line; the next
    // update draws it again.
    void erase();

  private:
    FILE* stream_;
    long total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};
