// A throwaway Dovecot POP3 server for the end-to-end tests: its own configuration, state and
// Maildir in a temporary folder, listening on a free loopback port, stopped when the value goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Dovecot {
  public:
    // The one mailbox's credentials.
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "secret";

    // True when the dovecot binary is installed.
    static bool available();

    // Listens on `port`, or on a free loopback port when it is 0.
    explicit Dovecot(uint16_t port = 0);
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // "127.0.0.1:PORT" of the plain POP3 listener.
    std::string address() const;
    uint16_t port() const { return port_; }

    // Adds messages to the mailbox; they are numbered in the order given, after those already
    // there.
    void seed(const std::vector<std::string>& messages);

    // The messages now in the Maildir (new/ and cur/), in their numbering order.
    std::vector<std::string> messages() const;

  private:
    std::string dir_;
    std::string maildir_;
    uint16_t port_ = 0;
    int pid_ = -1;
    int seeded_ = 0;
};

// A loopback port that nothing listens on right now.
uint16_t freeLoopbackPort();
