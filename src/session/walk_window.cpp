/*
 * Formats DELE commands and keeps the commands in flight, oldest first, with a running sum of
 * their reckoned reply bytes that push, takeOldest and clear keep in step, so roomFor compares
 * without a rescan. A running mean of the TOP replies read reckons the next TOPs.
 */
#include "session/walk_window.h"

#include <algorithm>
#include <cstdio>

std::string deleCommand(int number) {
    char command[32];
    std::snprintf(command, sizeof command, "DELE %d\r\n", number);
    return command;
}

void WalkWindow::push(Kind kind, int number, size_t reckoned) {
    commands_.push_back({kind, number, reckoned});
    repliesExpected_ += reckoned;
}

Command WalkWindow::takeOldest() {
    const Command oldest = commands_.front();
    commands_.pop_front();
    repliesExpected_ -= oldest.reckoned;
    return oldest;
}

void WalkWindow::clear() {
    commands_.clear();
    repliesExpected_ = 0;
}

void WalkWindow::countTopReply(uint64_t bytes) {
    topReplyBytes_ += bytes;
    ++topRepliesRead_;
}

size_t WalkWindow::topReckoned() const {
    if (topRepliesRead_ == 0)
        return kTopReplyFirstGuess;
    // Integer mean: replies of 100, 200 and 600 bytes give 300; a mean of 100 is reckoned as 256.
    const uint64_t mean = topReplyBytes_ / topRepliesRead_;
    return static_cast<size_t>(std::clamp<uint64_t>(mean, kTopReplyLeast, kRepliesInFlightBytes));
}

bool WalkWindow::roomFor(size_t reckoned, size_t commands) const {
    // An empty window always has room, even without pipelining and even for a reply reckoned above
    // the byte bound, so the walk can always move on.
    if (commands_.empty())
        return true;
    return pipelined_ && commands_.size() + commands <= kMaxCommandsInFlight &&
           repliesExpected_ + reckoned * commands <= kRepliesInFlightBytes;
}

size_t WalkWindow::refillBatch(size_t reckoned) const {
    if (!pipelined_)
        return 1;
    // Reckoned at 2,048 bytes: 1,048,576 / 2,048 / 4 = 128, clamped to 16; at 512 KiB the quotient
    // is 0, clamped to 1.
    return std::clamp<size_t>(kRepliesInFlightBytes / reckoned / 4, 1, kRefillBatch);
}

size_t WalkWindow::delesAhead(size_t from) const {
    size_t deles = 0;
    // Stops at the first TOP; a Known entry does not stop the count but adds nothing to it.
    for (size_t i = from; i < commands_.size() && commands_[i].kind != Kind::Top; ++i)
        deles += commands_[i].kind == Kind::Dele ? 1 : 0;
    return deles;
}
