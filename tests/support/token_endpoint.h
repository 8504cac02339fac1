// A small OAuth 2.0 token introspection endpoint (RFC 7662) for the end-to-end tests of the
// bearer-token logins: Dovecot's oauth2 passdb POSTs each token to it, and it answers that one
// token is active for one user and every other is not (HTTP 401), without any network beyond
// 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class TokenEndpoint {
  public:
    // Listens on a free loopback port. Throws when none can be had.
    TokenEndpoint(std::string goodToken, std::string user);
    ~TokenEndpoint();
    TokenEndpoint(const TokenEndpoint&) = delete;
    TokenEndpoint& operator=(const TokenEndpoint&) = delete;

    // Takes `token` as active too, for `user` (an access token a fake provider issued).
    void allow(const std::string& token, const std::string& user);

    // "http://127.0.0.1:PORT/introspect".
    std::string url() const;

  private:
    void serve();
    void answer(int client);

    std::string goodToken_;
    std::string user_;
    std::mutex mutex_;
    std::map<std::string, std::string> allowed_; // more active tokens, and their users
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
