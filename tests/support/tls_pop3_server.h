// A POP3 server with implicit TLS (RFC 8314) for the end-to-end tests: it listens on a loopback
// port, accepts one connection and runs the TLS handshake with the certificate it is given. Only a
// client that accepts the certificate gets the greeting; each line it sends is recorded and
// answered by a responder. The tests of refused certificates use it to see that nothing of the
// login reached the server, and that the same server does get it when the certificate is good.
#pragma once

#include "fake_pop3_server.h"
#include "test_ca.h"

#include <openssl/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TlsPop3Server {
  public:
    // Listens on `port` (0: a free one). With `maxVersion` (TLS1_2_VERSION, say) it speaks no TLS
    // newer than that; 0: any. Throws when the certificate or key cannot be loaded or the port
    // cannot be had.
    TlsPop3Server(const ServerIdentity& identity, FakePop3Server::Responder responder,
                  uint16_t port = 0, int maxVersion = 0);
    ~TlsPop3Server();
    TlsPop3Server(const TlsPop3Server&) = delete;
    TlsPop3Server& operator=(const TlsPop3Server&) = delete;

    uint16_t port() const { return port_; }

    // The lines received over TLS, without their line ends. Waits for the connection to end first.
    std::vector<std::string> received();

  private:
    void serve(FakePop3Server::Responder responder);

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};
