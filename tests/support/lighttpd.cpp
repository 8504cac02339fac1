/*
 * Starts a private lighttpd for the end-to-end tests and talks HTTP to it. The constructor
 * installs the build into a temporary prefix through runCommand, sets the installed example's
 * server and client variables, appends extra CGI environment, writes a small main configuration
 * that includes the result, forks lighttpd in the foreground and polls its port until a connection
 * succeeds or the child exits. The destructor sends SIGTERM, reaps the child and removes the
 * folder unless MAILBROOM_KEEP_LIGHTTPD is set. httpRequest sends one HTTP/1.0 request, from a
 * chosen source address when given, and splits the reply into status, headers and body.
 */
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
#include <vector>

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

// Gives the variable `name` of the example `text` (from the file `example`) the value `value`.
void setVariable(std::string& text, const std::string& example, const std::string& name,
                 const std::string& value) {
    const std::string setting = "var." + name + " = \"";
    // Searching with a leading newline matches the setting only at the start of a line, so a
    // commented-out "# var.name" line is never taken.
    const size_t at = text.find("\n" + setting);
    if (at == std::string::npos)
        throw std::runtime_error(example + " does not set var." + name);
    // start points just past the opening quote; the replace swaps everything up to the next quote,
    // so `var.mailbroom_servers = "a b"` with value "c" becomes `var.mailbroom_servers = "c"`.
    const size_t start = at + 1 + setting.size();
    text.replace(start, text.find('"', start) - start, value);
}

// The installed example with only the list of servers (and the clients, when given) changed, as
// the user guide tells an administrator to do.
std::string exampleFor(const std::string& example, const std::string& servers,
                       const std::optional<std::string>& clients) {
    std::string text = readFile(example);
    setVariable(text, example, "mailbroom_servers", servers);
    if (clients)
        setVariable(text, example, "mailbroom_clients", *clients);
    return text;
}

// A TCP connection from `source` to 127.0.0.1:`port`, or -1.
int connectFrom(const std::string& source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to `source` before connect makes the server see that address as the peer; an address
    // inet_pton cannot parse, or one this machine lacks, gives -1.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// More environment for the program, in a block of the same condition as the example's: lighttpd
// merges the two, and += adds to the example's variables.
std::string environmentFor(const std::map<std::string, std::string>& cgiEnv) {
    if (cgiEnv.empty())
        return {};
    std::string text = "$HTTP[\"url\"] == \"/mailbroom/mailbroom\" {\n"
                       "    setenv.add-environment += (";
    // Each pair ends with a comma, so {"SSL_CERT_FILE": "/x"} yields `setenv.add-environment += (
    // "SSL_CERT_FILE" => "/x", )`.
    for (const auto& [name, value] : cgiEnv)
        text += " \"" + name + "\" => \"" + value + "\",";
    return text + " )\n}\n";
}

// Runs a command and returns its exit status (-1 when it did not exit); its output, both
// streams, goes to `output`.
int runCommand(const std::vector<std::string>& args, std::string& output) {
    std::string command;
    // Each argument is single-quoted so the shell keeps a path with spaces as one argument.
    for (const std::string& arg : args)
        command += "'" + arg + "' ";
    command += "2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int status = pclose(pipe);
    // pclose returns a wait status; a command killed by a signal is reported as -1 rather than as
    // an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool Lighttpd::available() {
    return fs::exists(kLighttpd);
}

std::string Lighttpd::install(const std::string& prefix) {
    std::string output;
    if (runCommand({MAILBROOM_CMAKE, "--install", MAILBROOM_BUILD_DIR, "--prefix", prefix},
                   output) != 0)
        throw std::runtime_error("cmake --install failed: " + output);
    return prefix + "/share/mailbroom/lighttpd.conf.example";
}

bool Lighttpd::checkConfig(const std::string& config, std::string& output) {
    return runCommand({kLighttpd, "-tt", "-f", config}, output) == 0;
}

Lighttpd::Lighttpd(const std::string& servers, const std::map<std::string, std::string>& cgiEnv,
                   const std::optional<std::string>& clients) {
    char pattern[] = "/tmp/mailbroom-lighttpd-XXXXXX";
    dir_ = mkdtemp(pattern);
    const fs::path dir(dir_);
    fs::create_directories(dir / "htdocs");
    const std::string example = install(dir_ + "/prefix");
    writeFile(dir / "mailbroom.conf",
              exampleFor(example, servers, clients) + environmentFor(cgiEnv));

    port_ = freeLoopbackPort();
    std::ostringstream conf;
    conf << "server.document-root = \"" << dir_ << "/htdocs\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = \"" << dir_ << "/error.log\"\n"
         << "include \"" << dir_ << "/mailbroom.conf\"\n";
    writeFile(dir / "lighttpd.conf", conf.str());

    const std::string confPath = dir_ + "/lighttpd.conf";
    pid_ = fork();
    // -D keeps lighttpd in the foreground, so pid_ is the server itself, which the destructor can
    // signal and reap; if exec fails the child exits 127, which the wait loop below notices.
    if (pid_ == 0) {
        execl(kLighttpd, "lighttpd", "-D", "-f", confPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // A hang guard: the wait ends at the first connection it takes, which a busy machine may take
    // long to get to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (const int fd = connectLoopback(port_); fd >= 0) {
            close(fd);
            break;
        }
        // A nonzero waitpid result means the child has already exited, so waiting longer for the
        // port would be pointless.
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0)
            throw std::runtime_error("lighttpd did not start; see " + dir_ + "/error.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Lighttpd::~Lighttpd() {
    if (pid_ > 0) {
        // SIGTERM then a blocking waitpid, so the server is gone and reaped before its folder is
        // removed.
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
                         const std::string& contentType, const std::string& body,
                         const std::string& source) {
    HttpResponse response;
    // An empty `source` takes the plain loopback connection; any other value binds to that address
    // first.
    const int fd = source.empty() ? connectLoopback(port) : connectFrom(source, port);
    if (fd < 0)
        return response;
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!contentType.empty())
        request += "Content-Type: " + contentType + "\r\n";
    // A POST with no body still carries Content-Length: 0, so the server never waits for a body.
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE
        // that would kill the test process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string all;
    // HTTP/1.0 ends a response by closing the connection, so reading stops at end of stream, on an
    // error, or after kReplyLimitMs of silence.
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
    // headers keep the CRLF that ends the last header line (end + 2); the body begins after the
    // blank line (end + 4).
    response.headers = all.substr(0, end + 2);
    response.body = all.substr(end + 4);
    // The status follows the first space: "HTTP/1.0 200 OK" gives 200; a reply not starting with
    // "HTTP/" or lacking a blank line already returned status 0.
    response.status = std::atoi(all.c_str() + all.find(' ') + 1);
    return response;
}
