/*
 * Keeps the messages under way in a deque in message order and lets their held lines out only from
 * the front, so a pipelined walk prints what a sequential one would. add appends at the back,
 * firstUnjudged finds the next verdict to wait for, printSettled pops settled messages from the
 * front, printRefused flushes the oldest with the refusal, and dropAfter trims the back.
 */
#include "session/walk_messages.h"

#include "system/terminal.h"

Message& WalkMessages::add(int number) {
    Message& message = messages_.emplace_back();
    message.number = number;
    return message;
}

// Scans from the front, so the result is the oldest message still waiting for its verdict.
Message* WalkMessages::firstUnjudged() {
    for (Message& message : messages_)
        if (!message.verdict)
            return &message;
    return nullptr;
}

int WalkMessages::dropAfter(int last) {
    int running = 0;
    // The deque is in message order, so popping from the back stops at the first message numbered
    // `last` or below: messages 3 to 7 with `last` 5 lose 7 and 6.
    while (!messages_.empty() && messages_.back().number > last) {
        if (messages_.back().filter)
            ++running;
        messages_.pop_back();
    }
    return running;
}

void WalkMessages::say(Message& message, const std::string& line) {
    if (oneAtATime_)
        std::fputs(line.c_str(), out_);
    else
        message.log += line;
}

void WalkMessages::printSettled(long deleted) {
    // A message judged but still awaiting its DELE's reply holds back every message after it.
    while (!messages_.empty() && messages_.front().verdict && !messages_.front().awaitingDele) {
        tellObserver(messages_.front());
        std::fputs(messages_.front().log.c_str(), out_);
        // Kept apart from the deque, so the progress line still shows how far the walk came once
        // the deque is empty.
        settled_ = messages_.front().number;
        messages_.pop_front();
    }
    if (progress_ != nullptr)
        progress_->update(settled_, deleted);
}

void WalkMessages::printRefused(const char* reply) {
    const Message& message = messages_.front();
    eraseProgress();
    tellObserver(message);
    std::fputs(message.log.c_str(), out_);
    std::fprintf(out_, "Error deleting msg #%d: %s", message.number,
                 shownText(out_, reply).c_str());
    messages_.clear();
}

void WalkMessages::eraseProgress() {
    if (progress_ != nullptr)
        progress_->erase();
}

void WalkMessages::tellObserver(const Message& message) {
    if (observer_ != nullptr)
        observer_->settled(message.number, message.verdict.value_or(FILTER_ERROR),
                           message.deleteAccepted, message.head ? &*message.head : nullptr);
}
