#include "net/socket.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// getLines takes every whole line that has arrived, but nothing past the terminating line nor
// the start of a line whose line feed has not arrived.
TEST(GetLines, TakesWholeLinesUpToTheLastOneAndNoFurther) {
    struct Case {
        const char* name;
        std::string arrived;
        int max;
        std::string batch; // what one getLines returns
        std::string rest;  // what is left on the connection
    };
    const Case cases[] = {
        {"stops after the terminator", "a\r\n.\r\n+OK next\r\n", 100, "a\r\n.\r\n", "+OK next\r\n"},
        {"the terminator first", ".\r\n+OK next\r\n", 100, ".\r\n", "+OK next\r\n"},
        {"a dot-stuffed line is no terminator", "..\r\nb\r\n.\r\nc", 100, "..\r\nb\r\n.\r\n", "c"},
        {"leaves a line without its line feed", "a\r\nb\r\npart", 100, "a\r\nb\r\n", "part"},
        {"a long line comes in pieces of max", "abcdefgh\r\n.\r\n", 4, "abcd", "efgh\r\n.\r\n"},
        {"a batch ends within max", "ab\r\ncd\r\n.\r\n", 6, "ab\r\n", "cd\r\n.\r\n"},
        {"NULs are kept", std::string("a\0b\r\n.\r\nx", 9), 100, std::string("a\0b\r\n.\r\n", 8),
         "x"},
    };
    for (const Case& c : cases) {
        Pair pair;
        pair.send(c.arrived);
        std::vector<char> buffer(static_cast<size_t>(c.max) + 1);
        size_t length = 0;
        ASSERT_NE(getLines(buffer.data(), c.max, pair.conn, &length, ".\r\n"), nullptr) << c.name;
        EXPECT_EQ(std::string(buffer.data(), length), c.batch) << c.name;
        EXPECT_EQ(pair.rest(), c.rest) << c.name;
    }
}

TEST(GetLines, GivesNullWhenThePeerClosesMidLine) {
    Pair pair;
    pair.send("no line feed");
    pair.hangUp();
    char buffer[101];
    EXPECT_EQ(getLines(buffer, 100, pair.conn, nullptr, ".\r\n"), nullptr);
}

// getLineBatch takes the whole lines that have arrived, but no more lines than asked for, none
// longer than its line limit, and nothing of a line whose line feed has not arrived: a walk that
// asks for as many lines as the DELE replies it awaits leaves the next reply on the connection.
TEST(GetLineBatch, TakesNoMoreLinesThanAskedForAndNoLongLine) {
    struct Case {
        const char* name;
        std::string arrived;
        int max;
        int lineMax;
        size_t most;
        std::string batch; // what one getLineBatch returns
        std::string rest;  // what is left on the connection
    };
    const Case cases[] = {
        {"stops after the lines asked for", "a\r\nb\r\nc\r\n", 100, 50, 2, "a\r\nb\r\n", "c\r\n"},
        {"one line asked for", "a\r\nb\r\n", 100, 50, 1, "a\r\n", "b\r\n"},
        {"fewer lines arrived than asked for", "a\r\nb\r\n", 100, 50, 9, "a\r\nb\r\n", ""},
        {"leaves a line without its line feed", "a\r\nb\r\npart", 100, 50, 9, "a\r\nb\r\n", "part"},
        {"a terminator is a line like any other", ".\r\n.\r\nx", 100, 50, 9, ".\r\n.\r\n", "x"},
        {"stops before a line longer than the limit", "ab\r\nxxxxxx\r\nc\r\n", 100, 5, 9, "ab\r\n",
         "xxxxxx\r\nc\r\n"},
        {"a line of the limit exactly is whole", "abc\r\nd\r\n", 100, 5, 9, "abc\r\nd\r\n", ""},
        {"a long first line comes alone, cut at the limit", "abcdefgh\r\nz\r\n", 100, 4, 9, "abcd",
         "efgh\r\nz\r\n"},
        {"a batch ends within max", "ab\r\ncd\r\n", 6, 6, 9, "ab\r\n", "cd\r\n"},
        {"NULs are kept", std::string("a\0b\r\nc\r\nx", 9), 100, 50, 9,
         std::string("a\0b\r\nc\r\n", 8), "x"},
    };
    for (const Case& c : cases) {
        Pair pair;
        pair.send(c.arrived);
        std::vector<char> buffer(static_cast<size_t>(c.max) + 1);
        size_t length = 0;
        ASSERT_NE(getLineBatch(buffer.data(), c.max, c.lineMax, c.most, pair.conn, &length),
                  nullptr)
            << c.name;
        EXPECT_EQ(std::string(buffer.data(), length), c.batch) << c.name;
        EXPECT_EQ(pair.rest(), c.rest) << c.name;
    }
}

TEST(GetLineBatch, GivesNullWhenThePeerClosesMidLine) {
    Pair pair;
    pair.send("no line feed");
    pair.hangUp();
    char buffer[101];
    size_t length = 0;
    EXPECT_EQ(getLineBatch(buffer, 100, 50, 9, pair.conn, &length), nullptr);
}

TEST(PutLine, ReportsAPeerThatIsGoneWithoutSigpipe) {
    Pair pair;
    pair.hangUp();
    EXPECT_FALSE(putLine("QUIT\r\n", pair.conn));
}

namespace {

// A server certificate made in memory for the TLS pair below; its client does not verify it (the
// end-to-end tests do verification), so a self-signed one will do.
SSL_CTX* newServerContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(context, cert);
    SSL_CTX_use_PrivateKey(context, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

// A TLS connection over a socket pair. The test's Connection is the client; a thread plays the
// server, which sends each of `records` as one TLS record, ends its TLS stream (close_notify) and
// waits for the client to leave.
struct TlsPair {
    Connection conn;
    std::thread server;

    explicit TlsPair(std::vector<std::string> records) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        server = std::thread(serve, fds[1], std::move(records));
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        conn.fd = fds[0];
        conn.ssl = SSL_new(client);
        SSL_CTX_free(client); // the SSL keeps its own reference
        SSL_set_fd(conn.ssl, conn.fd);
        EXPECT_EQ(SSL_connect(conn.ssl), 1);
    }
    ~TlsPair() {
        closeSocket(conn);
        server.join();
    }

    static void serve(int fd, std::vector<std::string> records) {
        SSL_CTX* context = newServerContext();
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            for (const auto& record : records)
                SSL_write(ssl, record.data(), static_cast<int>(record.size()));
            SSL_shutdown(ssl);
        }
        // The socket stays open until the client leaves, so that its own close_notify has a
        // reader.
        char ignored[256];
        while (read(fd, ignored, sizeof ignored) > 0) {
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
        close(fd);
    }

    // All that is left of the decrypted stream, read past the line layer.
    std::string rest() {
        std::string all;
        char chunk[256];
        size_t got = 0;
        while (SSL_read_ex(conn.ssl, chunk, sizeof chunk, &got) == 1)
            all.append(chunk, got);
        return all;
    }
};

} // namespace

// getLine over TLS: the same line discipline on the decrypted stream. What follows the line feed
// must still be there for the next reader of the connection, whether it sits in the same TLS
// record as the line or in a later one.
TEST(GetLine, KeepsTheLineDisciplineOverTls) {
    struct Case {
        std::vector<std::string> records; // as the server sends them, one TLS record each
        int max;
        std::vector<std::string> lines; // what getLine returns, "<null>" for nothing
        std::string rest;               // what is then left for another reader
    };
    const Case cases[] = {
        // The rest of the record stays in the connection.
        {{"+OK first\r\n+OK second\r\nrest"}, 2559, {"+OK first\r\n"}, "+OK second\r\nrest"},
        // Lines that begin and end in different records.
        {{"+OK fir", "st\r\n+OK sec", "ond\r\n", "rest"},
         2559,
         {"+OK first\r\n", "+OK second\r\n"},
         "rest"},
        // A long line is cut at the limit, in the middle of a record.
        {{"aaaaaaaaaa\r\nz"}, 4, {"aaaa", "aaaa", "aa\r\n"}, "z"},
        // The TLS stream ends in the middle of a line: no partial line.
        {{"+OK no line feed"}, 2559, {"<null>"}, ""},
    };
    for (const auto& c : cases) {
        TlsPair pair(c.records);
        for (const auto& expected : c.lines) {
            std::vector<char> buffer(static_cast<size_t>(c.max) + 1, 'x');
            size_t length = 0;
            const char* line = getLine(buffer.data(), c.max, pair.conn, &length);
            EXPECT_EQ(line == nullptr ? std::string("<null>") : std::string(line, length), expected)
                << c.records[0];
        }
        EXPECT_EQ(pair.rest(), c.rest) << c.records[0];
    }
}

namespace {

// Far more than a socket pair's buffers hold, each way.
constexpr size_t kLongReply = 1 << 20;
constexpr size_t kManyCommands = 1 << 20;

// The peer of a pipelining client when both have much to say: it sends a long reply (lines of 1
// KiB) before it reads anything, then reads every command and answers "+OK done". Over TLS (`ssl`
// set) it first takes the handshake.
void repliesBeforeReading(int fd, SSL* ssl, size_t commandBytes) {
    if (ssl != nullptr && SSL_accept(ssl) != 1)
        return;
    auto put = [fd, ssl](const std::string& bytes) {
        if (ssl != nullptr)
            return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    const std::string line = std::string(1022, 'x') + "\r\n";
    for (size_t sent = 0; sent < kLongReply; sent += line.size())
        if (!put(line))
            return;
    char chunk[4096];
    for (size_t got = 0; got < commandBytes;) {
        const ssize_t n =
            ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return;
        got += static_cast<size_t>(n);
    }
    put("+OK done\r\n");
}

} // namespace

// Commands queued on the connection go out while replies are read: a client that blocked sending
// them would wait on a peer blocked sending it its reply, and neither would ever go on.
TEST(QueueLines, SendsWhileRepliesAreReadSoThatNeitherSideWaitsForTheOther) {
    std::string commands;
    while (commands.size() < kManyCommands)
        commands += "DELE 12345\r\n";
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread peer([fd = fds[1], tls, size = commands.size()] {
            SSL_CTX* context = tls ? newServerContext() : nullptr;
            SSL* ssl = tls ? SSL_new(context) : nullptr;
            if (ssl != nullptr)
                SSL_set_fd(ssl, fd);
            repliesBeforeReading(fd, ssl, size);
            char ignored[256];
            while (read(fd, ignored, sizeof ignored) > 0) { // until the client leaves
            }
            SSL_free(ssl);
            SSL_CTX_free(context);
            close(fd);
        });
        Connection conn(fds[0]);
        conn.limits.replySeconds = 60; // a deadlock fails the test instead of hanging it
        if (tls) {
            SSL_CTX* client = SSL_CTX_new(TLS_client_method());
            conn.ssl = SSL_new(client);
            SSL_CTX_free(client);
            SSL_set_mode(conn.ssl,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_fd(conn.ssl, conn.fd);
            EXPECT_EQ(SSL_connect(conn.ssl), 1);
        }
        fcntl(conn.fd, F_SETFL, O_NONBLOCK); // as getSocket makes every connection

        EXPECT_TRUE(queueLines(commands, conn));
        EXPECT_FALSE(conn.queued.empty()); // the socket took only part of them
        size_t replyBytes = 0;
        std::string line;
        std::vector<char> buffer(2560);
        for (size_t length = 0; getLine(buffer.data(), 2559, conn, &length) != nullptr;) {
            line.assign(buffer.data(), length);
            if (line == "+OK done\r\n")
                break;
            replyBytes += length;
        }
        EXPECT_EQ(line, "+OK done\r\n");
        EXPECT_EQ(replyBytes, kLongReply);
        EXPECT_TRUE(conn.queued.empty());
        closeSocket(conn);
        peer.join();
    }
}

TEST(ParseServer, SplitsHostAndPort) {
    struct Case {
        const char* text;
        const char* host; // nullptr: refused
        uint16_t port;
        bool explicitPort;
        bool tls;
    };
    const Case cases[] = {
        {"mail.example.org", "mail.example.org", 110, false, false},        // the default port
        {"127.0.0.1:11110", "127.0.0.1", 11110, true, false},               // an explicit port
        {"host:1", "host", 1, true, false},                                 // the lowest port
        {"host:65535", "host", 65535, true, false},                         // the highest port
        {"host:0", nullptr, 0, false, false},                               // port 0 is no port
        {"host:65536", nullptr, 0, false, false},                           // beyond 16 bits
        {"host:", nullptr, 0, false, false},                                // an empty port
        {"host:11x", nullptr, 0, false, false},                             // trailing garbage
        {"host:-1", nullptr, 0, false, false},                              // a sign
        {":110", nullptr, 0, false, false},                                 // no host
        {"", nullptr, 0, false, false},                                     // nothing
        {"pop3://mail.example.org", "mail.example.org", 110, false, false}, // plain, by scheme
        {"pop3://host:2110", "host", 2110, true, false},                    // plain on another port
        {"pop3s://pop.example.org", "pop.example.org", 995, false, true},   // TLS, its own port
        {"pop3s://127.0.0.1:11995", "127.0.0.1", 11995, true, true},        // TLS, an explicit port
        {"POP3S://Host", "Host", 995, false, true},  // schemes ignore case; the host is kept as is
        {"pop3s://host/", "host", 995, false, true}, // as a pasted URL may end
        {"pop3s://host:995/", "host", 995, true, true},      // the default port, named
        {"pop3s://", nullptr, 0, false, false},              // a scheme alone
        {"pop3s://:995", nullptr, 0, false, false},          // no host after the scheme
        {"pop3s://host:0", nullptr, 0, false, false},        // ports are checked after a scheme too
        {"pop3s://alice@host", nullptr, 0, false, false},    // a user name belongs in its argument
        {"pop3s://host/INBOX", nullptr, 0, false, false},    // a path
        {"pop3s://host//", nullptr, 0, false, false},        // more than one closing slash
        {"imaps://host", nullptr, 0, false, false},          // another protocol
        {"pop://host", nullptr, 0, false, false},            // not a form this program takes
        {"pop3:/host", nullptr, 0, false, false},            // half a scheme: "/host" is no port
        {"[2001:db8::1]", "2001:db8::1", 110, false, false}, // IPv6, brackets taken off
        {"[::1]:1110", "::1", 1110, true, false},            // IPv6 and a port
        {"pop3s://[::1]", "::1", 995, false, true},          // IPv6 after a scheme
        {"pop3://[2001:db8::1]:2110/", "2001:db8::1", 2110, true, false}, // and a pasted slash
        {"[::ffff:192.0.2.1]", "::ffff:192.0.2.1", 110, false, false},    // a mapped address
        {"2001:db8::1", nullptr, 0, false, false},        // bare: its last group would be the port
        {"::1", nullptr, 0, false, false},                // the same, shorter
        {"[::1", nullptr, 0, false, false},               // no closing bracket
        {"[]", nullptr, 0, false, false},                 // nothing in brackets
        {"[mail.example.org]", nullptr, 0, false, false}, // only an address goes in brackets
        {"[192.0.2.1]", nullptr, 0, false, false},        // IPv4 needs none
        {"[::1]x", nullptr, 0, false, false},             // only a port may follow
        {"[::1]:", nullptr, 0, false, false},             // an empty port
        {"[::1]:0", nullptr, 0, false, false},            // a port out of range
        {"[fe80::1%eth0]", nullptr, 0, false, false},     // zone ids are not taken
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
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
        EXPECT_EQ(address->explicitPort, c.explicitPort) << c.text;
        EXPECT_EQ(address->tls, c.tls) << c.text;
    }
}

TEST(ParseServer, NamesWhatIsWrongWithAScheme) {
    const std::pair<const char*, const char*> cases[] = {
        {"imaps://host", "unknown scheme in \"imaps://host\": use pop3:// or pop3s://, or give "
                         "host[:port] alone"},
        {"pop3s://alice@host", "only host[:port] may follow the scheme in \"pop3s://alice@host\": "
                               "give the user name as its own argument"},
        {"2001:db8::1", "write the IPv6 address in \"2001:db8::1\" in brackets, as in "
                        "[2001:db8::1] or [2001:db8::1]:110"},
        {"[::1", "invalid IPv6 address in \"[::1\": write it in brackets, as in [2001:db8::1] "
                 "or [2001:db8::1]:110"},
        {"[::1]x", "only :port may follow the IPv6 address in \"[::1]x\""},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(parseServer(text, error));
        EXPECT_EQ(error, message);
    }
}

TEST(GetSocket, FailsQuietlyForAnUnresolvableHost) {
    testing::internal::CaptureStdout();
    Connection conn = getSocket("no-such-host.invalid", 110, 1, stderr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(conn.isOpen());
}
