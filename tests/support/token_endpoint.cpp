/*
 * Runs a token introspection endpoint on a loopback port for tests. The constructor binds the
 * listener and starts a thread running serve, which polls every 50 ms so that the destructor's
 * stop flag can end it. serve accepts one client at a time and passes it to answer. answer reads
 * the request, looks in its body for the good token and then for the tokens that allow added under
 * the mutex, and replies 200 with the user or 401.
 */
#include "token_endpoint.h"

#include "loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <strings.h>

namespace {

// A request larger than this is no introspection request.
constexpr size_t kMaxRequest = 65536;

// How often the serving thread looks whether it is to stop.
constexpr int kPollMs = 50;

// Reads one HTTP request: the head, then as many body bytes as Content-Length says.
std::string readRequest(int client) {
    std::string request;
    char chunk[4096];
    size_t bodyStart = std::string::npos;
    size_t wanted = 0;
    while (request.size() < kMaxRequest) {
        // Stops once the head plus Content-Length body bytes are in: a head whose blank line
        // starts at 100 gives bodyStart 104, and Content-Length 20 stops the loop at 124 bytes.
        if (bodyStart != std::string::npos && request.size() >= bodyStart + wanted)
            break;
        const ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        request.append(chunk, static_cast<size_t>(n));
        if (bodyStart == std::string::npos) {
            const size_t end = request.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            bodyStart = end + 4;
            for (size_t at = 0; at < end; at = request.find("\r\n", at) + 2) {
                constexpr char kLength[] = "content-length:";
                if (strncasecmp(request.c_str() + at, kLength, sizeof kLength - 1) == 0)
                    wanted = std::stoul(request.substr(at + sizeof kLength - 1));
                // The last header line's CR LF is the one at end, so the walk stops there instead
                // of stepping into the blank line.
                if (request.find("\r\n", at) >= end)
                    break;
            }
        }
    }
    return request;
}

} // namespace

TokenEndpoint::TokenEndpoint(std::string goodToken, std::string user)
    : goodToken_(std::move(goodToken)), user_(std::move(user)) {
    listener_ = bindLoopback(port_, 16);
    if (listener_ < 0)
        throw std::runtime_error("no loopback port for the token endpoint");
    // The thread starts last, after listener_ and port_ are set, since serve reads them.
    thread_ = std::thread([this] { serve(); });
}

TokenEndpoint::~TokenEndpoint() {
    // serve sees the flag within one 50 ms poll, so join returns soon after.
    stop_ = true;
    thread_.join();
    close(listener_);
}

std::string TokenEndpoint::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/introspect";
}

void TokenEndpoint::serve() {
    while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, kPollMs) <= 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        answer(client);
        close(client);
    }
}

void TokenEndpoint::allow(const std::string& token, const std::string& user) {
    std::lock_guard lock(mutex_);
    allowed_[token] = user;
}

void TokenEndpoint::answer(int client) {
    const std::string request = readRequest(client);
    const size_t body = request.find("\r\n\r\n");
    const auto posted = [&](const std::string& token) {
        // The search starts at the head's end, so a "token=" in the head does not count.
        return body != std::string::npos &&
               request.find("token=" + token, body) != std::string::npos;
    };
    // An allowed token is taken only while no user is found, so the good token wins, and among
    // allowed tokens the first in map order wins.
    std::string user = posted(goodToken_) ? user_ : "";
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, owner] : allowed_)
            if (user.empty() && posted(token))
                user = owner;
    }
    const bool good = !user.empty();
    const std::string json =
        good ? "{\"active\": \"true\", \"username\": \"" + user + "\"}" : "{\"active\": \"false\"}";
    const std::string response =
        std::string(good ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
        "\r\nConnection: close\r\n\r\n" + json;
    // MSG_NOSIGNAL turns a client that already hung up into a failed send instead of a SIGPIPE.
    send(client, response.data(), response.size(), MSG_NOSIGNAL);
}
