#include "socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A connection whose other end the test writes to.
struct Pair {
    Connection conn;
    int peer = -1;
    Pair() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        conn.fd = fds[0];
        peer = fds[1];
    }
    ~Pair() {
        if (peer >= 0)
            close(peer);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hangUp() {
        close(peer);
        peer = -1;
    }
    // What is still unread on the connection.
    std::string rest() {
        hangUp();
        std::string all;
        char chunk[256];
        ssize_t n;
        while ((n = read(conn.fd, chunk, sizeof chunk)) > 0)
            all.append(chunk, static_cast<size_t>(n));
        return all;
    }
};

std::string readLine(Pair& pair, int max) {
    std::vector<char> buffer(static_cast<size_t>(max) + 1, 'x');
    size_t length = 0;
    const char* line = getLine(buffer.data(), max, pair.conn, &length);
    return line == nullptr ? std::string("<null>") : std::string(line, length);
}

} // namespace

TEST(GetLine, TakesNothingPastTheLineFeed) {
    Pair pair;
    pair.send("+OK first\r\n+OK second\r\nrest");
    EXPECT_EQ(readLine(pair, 2559), "+OK first\r\n");
    EXPECT_EQ(pair.rest(), "+OK second\r\nrest");
}

TEST(GetLine, CutsALongLineIntoPiecesOfTheLimit) {
    Pair pair;
    pair.send(std::string(10, 'a') + "\r\n");
    EXPECT_EQ(readLine(pair, 4), "aaaa");
    EXPECT_EQ(readLine(pair, 4), "aaaa");
    EXPECT_EQ(readLine(pair, 4), "aa\r\n");
}

TEST(GetLine, EndsALineAtABareLineFeed) {
    Pair pair;
    pair.send("bare\nnext\n");
    EXPECT_EQ(readLine(pair, 100), "bare\n");
    EXPECT_EQ(readLine(pair, 100), "next\n");
}

TEST(GetLine, KeepsNulBytesAndCountsThem) {
    Pair pair;
    pair.send(std::string("a\0b\r\n", 5));
    EXPECT_EQ(readLine(pair, 100), std::string("a\0b\r\n", 5));
}

TEST(GetLine, GivesNullWhenThePeerClosesMidLine) {
    Pair pair;
    pair.send("+OK no line feed");
    pair.hangUp();
    EXPECT_EQ(readLine(pair, 100), "<null>");
}

TEST(GetLine, GivesNullOnAClosedConnection) {
    Pair pair;
    pair.hangUp();
    EXPECT_EQ(readLine(pair, 100), "<null>");
}

TEST(PutLine, ReportsAPeerThatIsGoneWithoutSigpipe) {
    Pair pair;
    pair.hangUp();
    EXPECT_FALSE(putLine("QUIT\r\n", pair.conn));
}

TEST(ParseServer, SplitsHostAndPort) {
    struct Case {
        const char* text;
        const char* host; // nullptr: refused
        uint16_t port;
    };
    const Case cases[] = {
        {"mail.example.org", "mail.example.org", 110}, // the default port
        {"127.0.0.1:11110", "127.0.0.1", 11110},       // an explicit port
        {"host:1", "host", 1},                         // the lowest port
        {"host:65535", "host", 65535},                 // the highest port
        {"host:0", nullptr, 0},                        // port 0 is no port
        {"host:65536", nullptr, 0},                    // beyond 16 bits
        {"host:", nullptr, 0},                         // an empty port
        {"host:11x", nullptr, 0},                      // trailing garbage
        {"host:-1", nullptr, 0},                       // a sign
        {":110", nullptr, 0},                          // no host
        {"", nullptr, 0},                              // nothing
    };
    for (const auto& c : cases) {
        std::string error;
        const auto address = parseServer(c.text, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(address) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        ASSERT_TRUE(address) << c.text << ": " << error;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(GetSocket, FailsQuietlyForAnUnresolvableHost) {
    testing::internal::CaptureStdout();
    Connection conn = getSocket("no-such-host.invalid", 110, 1, stderr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(conn.isOpen());
}
