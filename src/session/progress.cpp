/*
 * Writes the progress line in place: update waits until the walk is a second old, then redraws at
 * most every 100 ms; erase clears only a line that is shown, and the destructor erases, so none is
 * left behind.
 */
#include "session/progress.h"

ProgressLine::ProgressLine(FILE* stream, long total, bool enabled)
    : stream_(stream), total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
    erase();
}

void ProgressLine::update(long done, long deleted) {
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < kProgressDelay || (shown_ && now - lastDraw_ < kProgressInterval))
        return;
    lastDraw_ = now;
    // 500 done after 2.5 s shows 500 / 2.5 = 200/s.
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // "\r" back to the line's start, "\033[K" (ECMA-48 EL) clears what a longer text left.
    std::fprintf(stream_, "\r%ld/%ld messages, %ld deleted, %.0f/s\033[K", done, total_, deleted,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    std::fflush(stream_);
    shown_ = true;
}

void ProgressLine::erase() {
    if (!shown_)
        return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    shown_ = false;
}
