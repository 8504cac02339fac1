/*
 * Reads one reply line and drops the rest of any overlong line, so the next read starts at a new
 * reply.
 */
#include "reply.h"

char* getReply(std::array<char, kExchangeSize>& buffer, Connection& conn) {
    size_t length = 0;
    if (getLine(buffer.data(), kReplyMax, conn, &length) == nullptr)
        return nullptr;
    // No trailing LF means getLine cut the line at kReplyMax.
    if (buffer[length - 1] != '\n') {
        std::array<char, kExchangeSize> rest;
        do {
            if (getLine(rest.data(), kReplyMax, conn, &length) == nullptr)
                return nullptr;
        } while (rest[length - 1] != '\n');
    }
    return buffer.data();
}
