// A scripted POP3 server for the end-to-end tests: it listens on a loopback port, accepts one
// connection, answers every line it receives from a responder and records the lines. It plays the
// faults a real server will not produce: wrong replies, replies cut short, a connection closed in
// the middle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakePop3Server {
  public:
    // Answers one received line (without its line end). The bytes returned are sent as they are;
    // nullopt closes the connection instead.
    using Responder = std::function<std::optional<std::string>(const std::string& line)>;

    // A fixed script: `script[0]` is the greeting, `script[i]` the answer to the i-th line
    // received. When the script runs out the server closes the connection; an empty script
    // closes it at once.
    explicit FakePop3Server(std::vector<std::string> script);

    // Sends `greeting` (nothing if empty), then answers each line with `responder`.
    FakePop3Server(std::string greeting, Responder responder, uint16_t port = 0);

    ~FakePop3Server();
    FakePop3Server(const FakePop3Server&) = delete;
    FakePop3Server& operator=(const FakePop3Server&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", the server argument that reaches this server.
    std::string address() const;

    // The lines received so far, without their line ends. Waits for the connection to end first.
    std::vector<std::string> received();

  private:
    void start(std::string greeting, Responder responder, uint16_t port);
    void serve(std::string greeting, Responder responder);

    bool hangUpAtOnce_ = false;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// A responder that behaves like a small, well-mannered POP3 server holding `messages` (each a
// whole message with CRLF line ends): USER, PASS, STAT, TOP, DELE and QUIT succeed. A received
// line found in `overrides` gets that answer instead (an empty answer closes the connection).
FakePop3Server::Responder mailboxResponder(std::vector<std::string> messages,
                                           std::map<std::string, std::string> overrides = {});

// A message with the given subject and `bodyLines` numbered body lines, CRLF line ends.
std::string sampleMessage(const std::string& subject, int bodyLines = 3);
