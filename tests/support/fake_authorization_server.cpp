/*
 * A fake HTTPS endpoint served by one background thread. The thread accepts loopback clients one
 * at a time, reads a single HTTP/1.1 request from each, records it, asks the responder for an
 * answer and writes it with Connection: close. The constructor loads the certificate into an
 * SSL_CTX and binds the listener before it starts serve(). The destructor sets stop_, which
 * serve() notices within kPollMs, and joins the thread before it frees the listener and the
 * context. requests_ is shared under mutex_, and arrived_ is notified after each addition so
 * awaitRequest can wake.
 */
#include "fake_authorization_server.h"

#include "loopback.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace {

// How often the serving thread looks whether it is to stop.
constexpr int kPollMs = 50;
// A request is small; a client that sends more, or none within this, is dropped.
constexpr size_t kMaxRequest = 1 << 20;
constexpr int kIdleLimitSeconds = 20;

// Any status not listed gets the placeholder phrase "Status".
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Under OpenSSL's default mode, SSL_write_ex succeeds only once all the bytes are written, so one
// call suffices. An empty view makes no call.
bool writeAll(SSL* ssl, std::string_view bytes) {
    size_t written = 0;
    return bytes.empty() || SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1;
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

HttpAnswer jsonAnswer(int status, std::string json) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = std::move(json);
    return answer;
}

// Walks the &-separated pairs and returns the first one whose name matches exactly, so "code" does
// not match "codex=1". For example, in "a=1&b=x%2By+z" the value of "b" is "x+y z". A % not
// followed by two hex digits is kept as it is.
std::string formValue(std::string_view form, std::string_view name) {
    for (size_t at = 0; at <= form.size();) {
        const size_t end = std::min(form.find('&', at), form.size());
        const std::string_view pair = form.substr(at, end - at);
        at = end + 1;
        if (pair.size() <= name.size() || pair.substr(0, name.size()) != name ||
            pair[name.size()] != '=')
            continue;
        std::string value;
        const std::string_view raw = pair.substr(name.size() + 1);
        for (size_t i = 0; i < raw.size(); ++i)
            if (raw[i] == '%' && i + 2 < raw.size() + 1 && hex(raw[i + 1]) >= 0 &&
                hex(raw[i + 2]) >= 0) {
                value += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i] == '+' ? ' ' : raw[i];
            }
        return value;
    }
    return {};
}

FakeAuthorizationServer::FakeAuthorizationServer(const ServerIdentity& identity,
                                                 HttpResponder responder)
    : responder_(std::move(responder)) {
    // SSL_CTX_free accepts a null pointer. Throwing before the thread starts leaves no thread to
    // join.
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, identity.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("the fake authorization server cannot load its certificate");
    }
    // The listener is bound before the serving thread exists, so serve() never sees an unset
    // listener_.
    listener_ = bindLoopback(port_, 16);
    if (listener_ < 0) {
        SSL_CTX_free(context_);
        throw std::runtime_error("no loopback port for the fake authorization server");
    }
    thread_ = std::thread([this] { serve(); });
}

FakeAuthorizationServer::~FakeAuthorizationServer() {
    // Stopping and joining come before close and free, because the thread polls listener_ and uses
    // context_ until it returns.
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
}

std::string FakeAuthorizationServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> FakeAuthorizationServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The predicate runs over every recorded request, so one that came before the call also counts. On
// timeout, wait_for returns the predicate's last result.
bool FakeAuthorizationServer::awaitRequest(const std::function<bool(const HttpRequest&)>& wanted,
                                           std::chrono::steady_clock::duration guard) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(
        lock, guard, [&] { return std::any_of(requests_.begin(), requests_.end(), wanted); });
}

void FakeAuthorizationServer::serve() {
    // A client that hangs up must turn a write into an error, not a SIGPIPE for the whole test.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // The signal mask is per thread, so this blocks SIGPIPE only here and not in the test's own
    // threads.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    while (!stop_) {
        // Polling with a timeout lets the loop recheck stop_ every 50 ms. Each client is handled
        // to the end before the next is accepted, so a trickled answer delays later requests.
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, kPollMs) <= 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        handle(client);
        close(client);
    }
}

void FakeAuthorizationServer::handle(int client) {
    // The receive timeout bounds every read, including those in the TLS handshake.
    timeval idle{kIdleLimitSeconds, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr || SSL_set_fd(ssl, client) != 1 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string data;
    size_t headEnd = std::string::npos, wanted = 0;
    char chunk[4096];
    size_t got = 0;
    // Reads until the header block and Content-Length body bytes have arrived, or 1 MiB is
    // reached, or the read fails. For example, a 120-byte head ending in a blank line with
    // Content-Length: 30 stops the loop once data holds 150 bytes.
    while (data.size() < kMaxRequest &&
           (headEnd == std::string::npos || data.size() < headEnd + wanted)) {
        if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1)
            break;
        data.append(chunk, got);
        if (headEnd == std::string::npos &&
            (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            headEnd += 4;
            // Scans the header lines after the request line, matching the name case-insensitively.
            // Without a Content-Length header, wanted stays 0 and the body is whatever came with
            // the head.
            for (size_t at = data.find("\r\n") + 2; at < headEnd; at = data.find("\r\n", at) + 2) {
                constexpr char kLength[] = "content-length:";
                if (strncasecmp(data.c_str() + at, kLength, sizeof kLength - 1) == 0)
                    wanted = std::stoul(data.substr(at + sizeof kLength - 1));
            }
        }
    }
    // A request is recorded only when a full header block arrived. Its body may be shorter than
    // declared if the client stopped sending.
    if (headEnd != std::string::npos) {
        HttpRequest request;
        const std::string line = data.substr(0, data.find("\r\n"));
        // The method is the text before the first space, and the target the text between the first
        // and second spaces.
        request.method = line.substr(0, line.find(' '));
        const size_t start = line.find(' ') + 1;
        request.target = line.substr(start, line.find(' ', start) - start);
        request.body = data.substr(headEnd);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        arrived_.notify_all();
        // The request is recorded before the responder runs, so a test waiting on it can act
        // before the answer goes out.
        const HttpAnswer answer = responder_(request);
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           reason(answer.status) + "\r\nContent-Type: " + answer.contentType +
                           "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                           "\r\nConnection: close\r\n";
        for (const std::string& header : answer.headers)
            head += header + "\r\n";
        head += "\r\n";
        // Trickling writes one byte per call, sleeps between bytes, and checks stop_ each time, so
        // the destructor is not held up for the whole body.
        if (answer.trickleMs <= 0) {
            writeAll(ssl, head + answer.body);
        } else if (writeAll(ssl, head)) {
            for (const char c : answer.body) {
                if (stop_ || !writeAll(ssl, std::string_view(&c, 1)))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickleMs));
            }
        }
    }
    // SSL_shutdown sends close_notify. Clearing the thread's OpenSSL error queue keeps errors from
    // this connection out of the next one's checks.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}
