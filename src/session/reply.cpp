#include "session/reply.h"

#include <cstring>

namespace {

// The bytes a batch of replies may take at once: some 2,000 DELE replies of 30 bytes, as many as a
// walk keeps in flight (kMaxCommandsInFlight), so that one take empties what a burst brought.
constexpr int kReplyBatchBytes = 64 * 1024;

// Reads and drops the rest of a reply line cut at kReplyMax, so that it is never taken for the
// reply to the next command.
bool dropRestOfLine(Connection& conn) {
    std::array<char, kExchangeSize> rest;
    size_t length = 0;
    do {
        if (getLine(rest.data(), kReplyMax, conn, &length) == nullptr)
            return false;
    } while (rest[length - 1] != '\n');
    return true;
}

} // namespace

char* getReply(std::array<char, kExchangeSize>& buffer, Connection& conn) {
    size_t length = 0;
    if (getLine(buffer.data(), kReplyMax, conn, &length) == nullptr)
        return nullptr;
    if (buffer[length - 1] != '\n' && !dropRestOfLine(conn))
        return nullptr;
    return buffer.data();
}

char* ReplyBatch::next(std::array<char, kExchangeSize>& buffer, Connection& conn, size_t awaited) {
    if (!holding()) {
        if (awaited <= 1)
            return getReply(buffer, conn);
        lines_.resize(kReplyBatchBytes + 1);
        size_t length = 0;
        if (getLineBatch(lines_.data(), kReplyBatchBytes, kReplyMax, awaited, conn, &length) ==
            nullptr)
            return nullptr;
        at_ = 0;
        end_ = length;
        if (lines_[length - 1] != '\n') { // the first line alone, cut at kReplyMax
            std::memcpy(buffer.data(), lines_.data(), length);
            buffer[length] = '\0';
            at_ = end_ = 0;
            return dropRestOfLine(conn) ? buffer.data() : nullptr;
        }
    } else if (runTimeIsUp(conn)) { // as getLine checks it before each line
        return nullptr;
    }
    // Every line held is whole and at most kReplyMax bytes (getLineBatch's lineMax).
    const char* start = lines_.data() + at_;
    const auto* lineFeed = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
    const auto length = static_cast<size_t>(lineFeed - start) + 1;
    std::memcpy(buffer.data(), start, length);
    buffer[length] = '\0';
    at_ += length;
    return buffer.data();
}
