// A throwaway lighttpd for the end-to-end tests: the built program, the form page and the example
// configuration installed into a temporary prefix with `cmake --install`, as a user installs
// them, and served with that installed example on a free loopback port, stopped when the value
// goes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class Lighttpd {
  public:
    // True when the lighttpd binary is installed.
    static bool available();

    // `servers` is what the administrator sets in the example (var.mailbroom_servers); `cgiEnv`
    // is more environment for the program (such as SSL_CERT_FILE), added beside the example;
    // `clients`, when given, replaces the example's var.mailbroom_clients (this machine only).
    explicit Lighttpd(const std::string& servers = "127.0.0.1 localhost",
                      const std::map<std::string, std::string>& cgiEnv = {},
                      const std::optional<std::string>& clients = std::nullopt);
    ~Lighttpd();
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;

    // The form page's path, and the program's beside it.
    static constexpr const char* kPagePath = "/mailbroom/";
    static constexpr const char* kProgramPath = "/mailbroom/mailbroom";

    // Installs the built program, the form and the example under `prefix` with cmake --install;
    // returns the installed example's path. Throws when the install fails.
    static std::string install(const std::string& prefix);

    // Runs `lighttpd -tt -f config`: true when lighttpd accepts the configuration. `output`
    // receives what it said.
    static bool checkConfig(const std::string& config, std::string& output);

  private:
    std::string dir_;
    uint16_t port_ = 0;
    int pid_ = -1;
};

struct HttpResponse {
    int status = 0;      // 0 when no response came
    std::string headers; // the status line and the header lines, as received
    std::string body;
};

// Sends one HTTP/1.0 request to 127.0.0.1:`port` and reads the response to its end. A non-empty
// `contentType` goes with a `body`. A non-empty `source` (an IPv4 address this machine has) is
// the address the request comes from, as a client elsewhere on the network would.
HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& contentType = "", const std::string& body = "",
                         const std::string& source = "");
