#include "net/connection.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace {

// What the peer of `fd` finds there without waiting: the bytes sent, "<eof>" once the other end
// is closed, "<open>" while it is open with nothing to read.
std::string peerReads(int fd) {
    char chunk[64];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0)
        return "<eof>";
    if (n < 0)
        return "<open>";
    return std::string(chunk, static_cast<size_t>(n));
}

// A self-signed server made in memory: the client here does not verify it.
SSL_CTX* newServerContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(context, cert);
    SSL_CTX_use_PrivateKey(context, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

} // namespace

// The compiler's moves hand the socket over: the moved-from connection is closed without closing
// the socket, and a connection that a move replaces closes its own. The destructor closes what is
// left.
TEST(ConnectionOwnership, AMoveHandsTheSocketOverAndTheReplacedOneIsClosed) {
    int first[2], second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    {
        Connection from(first[0]);
        Connection conn = std::move(from);
        EXPECT_FALSE(from.isOpen());
        EXPECT_EQ(static_cast<int>(conn.fd), first[0]);
        ASSERT_TRUE(putLine("NOOP\r\n", conn));
        EXPECT_EQ(peerReads(first[1]), "NOOP\r\n"); // the socket survived the move

        conn = Connection(second[0]);
        EXPECT_EQ(peerReads(first[1]), "<eof>"); // the replaced socket is closed
        EXPECT_EQ(peerReads(second[1]), "<open>");
    }
    EXPECT_EQ(peerReads(second[1]), "<eof>"); // and the destructor closed the last one
    close(first[1]);
    close(second[1]);
}

// However a TLS connection is let go of, its session says goodbye (close_notify, RFC 8446,
// section 6.1) on the socket before the socket closes: the server sees a clean end of the TLS
// stream, not a connection cut under it.
TEST(ConnectionOwnership, EndsTheTlsSessionBeforeTheSocket) {
    enum class LetGo { Destroyed, ReplacedByAMove, Closed };
    const std::pair<LetGo, const char*> cases[] = {
        {LetGo::Destroyed, "destroyed"},                // the destructor
        {LetGo::ReplacedByAMove, "replaced by a move"}, // the compiler's move assignment
        {LetGo::Closed, "closeSocket"},                 // the explicit close
    };
    for (const auto& [letGo, name] : cases) {
        SCOPED_TRACE(name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int serverSaw = SSL_ERROR_NONE;
        std::thread server([fd = fds[1], &serverSaw] {
            SSL_CTX* context = newServerContext();
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            // The greeting also follows the session tickets of TLS 1.3, which must not find the
            // client gone.
            if (SSL_accept(ssl) == 1 && SSL_write(ssl, "+OK\r\n", 5) == 5) {
                char byte;
                serverSaw = SSL_get_error(ssl, SSL_read(ssl, &byte, 1));
            }
            SSL_free(ssl);
            SSL_CTX_free(context);
            close(fd);
        });
        std::optional<Connection> conn(std::in_place, fds[0]);
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        conn->ssl = SSL_new(client);
        SSL_CTX_free(client); // the session keeps its own reference
        SSL_set_fd(conn->ssl, conn->fd);
        EXPECT_EQ(SSL_connect(conn->ssl), 1);
        char greeting[16];
        EXPECT_NE(getLine(greeting, sizeof greeting - 1, *conn), nullptr);

        switch (letGo) {
        case LetGo::Destroyed:
            conn.reset();
            break;
        case LetGo::ReplacedByAMove:
            *conn = Connection();
            break;
        case LetGo::Closed:
            closeSocket(*conn);
            break;
        }
        server.join();
        EXPECT_EQ(serverSaw, SSL_ERROR_ZERO_RETURN);
        ERR_clear_error();
    }
}
