#include "lighttpd.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
// No test request takes this long; a server that never answers must not hang the suite.
constexpr int kReplyLimitMs = 30000;

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// The shipped fragment with only the install folder changed, as an administrator would edit it.
std::string fragmentFor(const std::string& installDir) {
    std::string text = readFile(fs::path(MAILBROOM_SOURCE_DIR) / "web/lighttpd.conf.example");
    const std::string setting = "var.mailbroom_dir = \"";
    const size_t at = text.find(setting);
    if (at == std::string::npos)
        throw std::runtime_error("web/lighttpd.conf.example does not set var.mailbroom_dir");
    const size_t start = at + setting.size();
    text.replace(start, text.find('"', start) - start, installDir);
    return text;
}

} // namespace

bool Lighttpd::available() {
    return fs::exists(kLighttpd);
}

Lighttpd::Lighttpd() {
    char pattern[] = "/tmp/mailbroom-lighttpd-XXXXXX";
    dir_ = mkdtemp(pattern);
    const fs::path dir(dir_);
    const fs::path www = dir / "www";
    fs::create_directories(www);
    fs::create_directories(dir / "htdocs");
    fs::copy_file(fs::path(MAILBROOM_SOURCE_DIR) / "web/index.html", www / "index.html");
    fs::copy_file(MAILBROOM_BINARY, www / "mailbroom");
    fs::permissions(www / "mailbroom", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    writeFile(dir / "mailbroom.conf", fragmentFor(www.string()));

    port_ = freeLoopbackPort();
    std::ostringstream conf;
    conf << "server.document-root = \"" << dir_ << "/htdocs\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = \"" << dir_ << "/error.log\"\n"
         << "mimetype.assign = ( \".html\" => \"text/html; charset=utf-8\" )\n"
         << "include \"" << dir_ << "/mailbroom.conf\"\n";
    writeFile(dir / "lighttpd.conf", conf.str());

    const std::string confPath = dir_ + "/lighttpd.conf";
    pid_ = fork();
    if (pid_ == 0) {
        execl(kLighttpd, "lighttpd", "-D", "-f", confPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (const int fd = connectLoopback(port_); fd >= 0) {
            close(fd);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0)
            throw std::runtime_error("lighttpd did not start; see " + dir_ + "/error.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Lighttpd::~Lighttpd() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (std::getenv("MAILBROOM_KEEP_LIGHTTPD") == nullptr) // keep the folder to read its log
        fs::remove_all(dir_, ignored);
}

std::string Lighttpd::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& contentType, const std::string& body) {
    HttpResponse response;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return response;
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!contentType.empty())
        request += "Content-Type: " + contentType + "\r\n";
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string all;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReplyLimitMs) != 1)
            break;
        char chunk[8192];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/", 0) != 0 || end == std::string::npos)
        return response;
    response.headers = all.substr(0, end + 2);
    response.body = all.substr(end + 4);
    response.status = std::atoi(all.c_str() + all.find(' ') + 1);
    return response;
}
