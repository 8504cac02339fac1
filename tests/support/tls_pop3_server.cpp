#include "tls_pop3_server.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace {

// No test conversation takes this long; a client that never comes, never finishes its handshake or
// never leaves must not hang the suite.
constexpr int kIdleLimitSeconds = 20;

bool writeAll(SSL* ssl, const std::string& bytes) {
    size_t written = 0;
    return bytes.empty() || SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1;
}

} // namespace

TlsPop3Server::TlsPop3Server(const ServerIdentity& identity, FakePop3Server::Responder responder,
                             uint16_t port, int maxVersion) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || SSL_CTX_set_max_proto_version(context_, maxVersion) != 1 ||
        SSL_CTX_use_certificate_chain_file(context_, identity.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("the TLS test server cannot load " + identity.certFile);
    }

    port_ = port;
    listener_ = bindLoopback(port_, 4);
    if (listener_ < 0) {
        const std::string reason = std::strerror(errno);
        SSL_CTX_free(context_);
        throw std::runtime_error("the TLS test server cannot listen: " + reason);
    }
    thread_ = std::thread(&TlsPop3Server::serve, this, std::move(responder));
}

TlsPop3Server::~TlsPop3Server() {
    if (thread_.joinable())
        thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
}

std::vector<std::string> TlsPop3Server::received() {
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return received_;
}

void TlsPop3Server::serve(FakePop3Server::Responder responder) {
    // OpenSSL writes to the socket with write(2): a client that has hung up would raise SIGPIPE
    // and end the whole test program. Blocked in this thread only, it turns into a write error;
    // the processes the tests start are forked from other threads and keep the default.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);

    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kIdleLimitSeconds * 1000) != 1)
        return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    timeval idle{kIdleLimitSeconds, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);

    SSL* ssl = SSL_new(context_);
    if (ssl != nullptr && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1 &&
        writeAll(ssl, "+OK TLS test server ready\r\n")) {
        std::string pending;
        bool open = true;
        char chunk[4096];
        size_t got = 0;
        while (open && SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1) {
            pending.append(chunk, got);
            size_t end;
            while (open && (end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(line);
                }
                const auto answer = responder(line);
                open = answer.has_value() && writeAll(ssl, *answer);
            }
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
    close(client);
}
