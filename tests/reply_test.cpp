// Reading replies off a connection, through a socket pair whose other end holds the server's
// bytes: every reply is read to its very end, so that the rest of a long one is never taken for
// the reply to the next command.
#include "judge/filter.h"
#include "net/socket.h"
#include "session/reply.h"
#include "system/descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <sys/socket.h>

namespace {

// A connection whose server has already sent `bytes` and hung up.
Connection connectionHolding(const std::string& bytes) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Connection();
    const Descriptor server(ends[1]);
    if (send(server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size()))
        return Connection();
    return Connection(ends[0]);
}

} // namespace

TEST(ReplyReading, EveryReplyIsReadToItsEnd) {
    const std::string longLine = "-ERR " + std::string(3 * kExchangeSize, 'x') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* first; // the first reply as read: cut at kReplyMax bytes, or nullptr
        const char* next;  // the next reply, read whole, or nullptr for none
    };
    const Case cases[] = {
        // A status line three buffers long: cut, and its rest dropped, not taken for the next.
        {"long", longLine + "+OK next\r\n", nullptr, "+OK next\r\n"},
        // Short replies one after the other.
        {"short", "+OK one\r\n+OK two\r\n", "+OK one\r\n", "+OK two\r\n"},
        // A reply cut off by the hang-up is no reply at all.
        {"cut", "+OK no line end", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = connectionHolding(c.bytes);
        ASSERT_TRUE(conn.isOpen());
        std::array<char, kExchangeSize> reply{};
        const char* first = getReply(reply, conn);
        if (c.first != nullptr) {
            EXPECT_STREQ(first, c.first);
        } else if (c.next != nullptr) {
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(std::string(first), longLine.substr(0, kReplyMax));
        } else {
            EXPECT_EQ(first, nullptr);
        }
        if (c.next != nullptr) {
            EXPECT_STREQ(getReply(reply, conn), c.next);
        }
        closeSocket(conn);
    }
}

// Replies taken in batches are the replies getReply reads, one for one: the same lines, a long one
// cut at the same byte with its rest dropped, the same end where the stream breaks off, and the
// replies past those awaited left on the connection for the next reader.
TEST(ReplyReading, ABatchGivesTheRepliesGetReplyGives) {
    const std::string longLine = "-ERR " + std::string(3 * kExchangeSize, 'x') + "\r\n";
    const std::string justFits = "-ERR " + std::string(kReplyMax - 7, 'y') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        size_t awaited; // the replies read, each told how many are still awaited
    };
    const Case cases[] = {
        {"short replies, more than awaited", "+OK 1\r\n+OK 2\r\n+OK 3\r\n+OK next\r\n", 3},
        {"a long reply first", longLine + "+OK 2\r\n+OK 3\r\n", 3},
        {"a long reply among short ones", "+OK 1\r\n" + longLine + "+OK 3\r\n+OK 4\r\n", 3},
        {"a reply of kReplyMax bytes", "+OK 1\r\n" + justFits + "+OK 3\r\n", 3},
        {"two long replies in a row", longLine + longLine + "+OK 3\r\n", 3},
        {"the stream breaks off mid-reply", "+OK 1\r\n+OK 2\r\n+OK no line end", 3},
        {"a bare line feed and NULs", std::string("+OK 1\n+O\0K 2\r\n+OK 3\r\n", 19), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection one = connectionHolding(c.bytes), batched = connectionHolding(c.bytes);
        ASSERT_TRUE(one.isOpen() && batched.isOpen());
        ReplyBatch batch;
        for (size_t left = c.awaited; left > 0; --left) {
            std::array<char, kExchangeSize> expected{}, got{};
            const char* want = getReply(expected, one);
            const char* have = batch.next(got, batched, left);
            ASSERT_EQ(have == nullptr, want == nullptr) << left;
            if (want == nullptr)
                break;
            EXPECT_EQ(std::string(have), std::string(want)) << left;
        }
        EXPECT_FALSE(batch.holding());
        // What follows the awaited replies is still there, for either reader.
        std::array<char, kExchangeSize> after{}, afterBatch{};
        const char* next = getReply(after, one);
        const char* nextBatch = getReply(afterBatch, batched);
        ASSERT_EQ(next == nullptr, nextBatch == nullptr);
        if (next != nullptr) {
            EXPECT_STREQ(nextBatch, next);
        }
        closeSocket(one);
        closeSocket(batched);
    }
}

TEST(ReplyReading, RefusedTopIsReadToItsEndAndReachesNoFilter) {
    // A refused TOP whose status line is longer than the relay's buffer: nothing of it is taken
    // for a head, and the reply after it comes whole.
    const std::string refusal = "-ERR " + std::string(kResponseSize + 100, 'y') + "\r\n";
    Connection conn = connectionHolding(refusal + "+OK deleted\r\n");
    ASSERT_TRUE(conn.isOpen());
    EXPECT_EQ(relayTop(conn, nullptr, 0, nullptr), Relay::Refused);
    std::array<char, kExchangeSize> reply{};
    EXPECT_STREQ(getReply(reply, conn), "+OK deleted\r\n");
    closeSocket(conn);
}
