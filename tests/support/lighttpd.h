// A throwaway lighttpd for the end-to-end tests: the form page and the built program installed in
// a temporary folder as the README tells, served with the project's own configuration fragment
// (web/lighttpd.conf.example) on a free loopback port, stopped when the value goes.
#pragma once

#include <cstdint>
#include <string>

class Lighttpd {
  public:
    // True when the lighttpd binary is installed.
    static bool available();

    Lighttpd();
    ~Lighttpd();
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;

    // The form page's path, and the program's beside it.
    static constexpr const char* kPagePath = "/mailbroom/";
    static constexpr const char* kProgramPath = "/mailbroom/mailbroom";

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
// `contentType` goes with a `body`.
HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& contentType = "", const std::string& body = "");
