// A fake OAuth 2.0 authorization server for the end-to-end tests: HTTPS on a loopback port with a
// certificate of the tests' throwaway CA, answering each request from a responder, so that a test
// can play a provider's device, authorization, token and refresh answers, its errors and hostile
// replies (HTML, huge bodies, bad bytes, redirects, a slow trickle). It records every request.
#pragma once

#include "test_ca.h"

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpRequest {
    std::string method; // "POST"
    std::string target; // "/token?x=y"
    std::string body;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::string> headers; // more header lines ("Location: ...")
    // When above 0: the answer is sent a byte at a time, this many milliseconds apart, until it
    // is all sent, the client leaves or the server stops.
    int trickleMs = 0;
};

using HttpResponder = std::function<HttpAnswer(const HttpRequest&)>;

// A JSON answer with `status`.
HttpAnswer jsonAnswer(int status, std::string json);

// The value of `name` in a form body or query string, %XX decoded; empty when missing.
std::string formValue(std::string_view form, std::string_view name);

class FakeAuthorizationServer {
  public:
    // Listens on a free loopback port with `identity`. Throws when it cannot.
    FakeAuthorizationServer(const ServerIdentity& identity, HttpResponder responder);
    ~FakeAuthorizationServer();
    FakeAuthorizationServer(const FakeAuthorizationServer&) = delete;
    FakeAuthorizationServer& operator=(const FakeAuthorizationServer&) = delete;

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;
    // The requests so far.
    std::vector<HttpRequest> requests();
    // Waits until a request for which `wanted` is true has come (one that came before counts),
    // for at most `guard` (a hang guard: the request never comes when the program is wrong).
    // True when it came.
    bool awaitRequest(const std::function<bool(const HttpRequest&)>& wanted,
                      std::chrono::steady_clock::duration guard);

  private:
    void serve();
    void handle(int client);

    HttpResponder responder_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_; // a request was added to requests_
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};
