/*
 * Runs a disposable Dovecot POP3 server for the tests. The constructor builds a temporary folder
 * holding a Maildir, run and state folders, a password file and a dovecot.conf assembled from
 * tlsSettings and authSettings. It then forks dovecot in the foreground and polls until the plain
 * listener greets with "+OK". While the server runs, seed, addUser and messages work on that
 * folder's files directly, so a test reads and writes the mailbox without speaking POP3. The
 * destructor sends SIGTERM, reaps the child and removes the folder unless MAILBROOM_KEEP_DOVECOT
 * is set.
 */
#include "dovecot.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Dovecot will not serve mail as root; any non-zero id will do, it need not exist.
constexpr int kMailUid = 1000;

// Binary mode writes the text byte for byte, and the stream truncates any existing file.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// A connection to `address` (IPv4 or IPv6) and `port`, or -1.
int connectTo(const std::string& address, uint16_t port) {
    // Both address structures are filled, but only the one matching the family inet_pton
    // recognised is passed to connect. A host name such as "localhost" parses as neither family
    // and gives -1.
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    const bool isV6 = inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
    if (!isV6 && inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1)
        return -1;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    const int fd = socket(isV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rc = isV6 ? connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                        : connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Serves as the readiness probe: true only when the first three bytes the server sends are "+OK",
// the POP3 greeting. MSG_WAITALL makes recv wait for all three unless the timeout or a close comes
// first.
bool greets(const std::string& address, uint16_t port) {
    const int fd = connectTo(address, port);
    if (fd < 0)
        return false;
    // The two-second receive timeout bounds each probe, so a listener that accepts but never
    // speaks cannot stall the start-up loop.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char reply[3] = {};
    const bool ok =
        recv(fd, reply, sizeof reply, MSG_WAITALL) == 3 && std::string(reply, 3) == "+OK";
    close(fd);
    return ok;
}

// Dovecot reads the certificate and key itself ("<" takes a file's contents); plain POP3 stays on,
// and offers STLS.
std::string tlsSettings(const std::optional<ServerIdentity>& tls) {
    if (!tls)
        return "ssl = no\n";
    // The leading "<" makes Dovecot read the file at that path, so the certificate files must
    // exist when Dovecot starts.
    return "ssl = yes\nssl_cert = <" + tls->certFile + "\nssl_key = <" + tls->keyFile + "\n";
}

// The passdbs: the password file for USER/PASS and PLAIN, and with a token URL an oauth2 passdb
// for the bearer-token mechanisms, which asks the URL about every token (RFC 7662).
std::string authSettings(const fs::path& dir, const DovecotOptions& options) {
    std::ostringstream conf;
    // The option is the opposite of the Dovecot setting: plaintextAuth true writes "no", which
    // allows passwords without TLS.
    conf << "disable_plaintext_auth = " << (options.plaintextAuth ? "no" : "yes") << "\n";
    // Without a token URL, one passdb serves every mechanism and only PLAIN is offered.
    if (options.tokenUrl.empty()) {
        conf << "auth_mechanisms = plain\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << dir.string()
             << "/passwd\n}\n";
        return conf.str();
    }
    // force_introspection sends every token to the URL. A token is accepted only when the reply
    // has active set to true, and the user name is taken from the reply's username field.
    writeFile(dir / "oauth2.conf", "introspection_mode = post\n"
                                   "introspection_url = " +
                                       options.tokenUrl +
                                       "\n"
                                       "username_attribute = username\n"
                                       "active_attribute = active\n"
                                       "active_value = true\n"
                                       "force_introspection = yes\n");
    // The two passdbs are split by mechanism, so PLAIN is checked against the password file and
    // the bearer mechanisms against the introspection URL.
    conf << "auth_mechanisms = plain xoauth2 oauthbearer\n"
         << "passdb {\n  driver = passwd-file\n  mechanisms = plain\n  args = scheme=PLAIN "
         << dir.string() << "/passwd\n}\n"
         << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = "
         << dir.string() << "/oauth2.conf\n}\n";
    return conf.str();
}

} // namespace

bool Dovecot::available() {
    return fs::exists("/usr/sbin/dovecot");
}

Dovecot::Dovecot(uint16_t port, const std::optional<ServerIdentity>& tls,
                 const DovecotOptions& options)
    : listen_(options.listen) {
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and not a
    // literal.
    char pattern[] = "/tmp/mailbroom-dovecot-XXXXXX";
    dir_ = mkdtemp(pattern);
    const fs::path dir(dir_);
    // The userdb's home is dir/home/%u and mail_location is ~/Maildir, so this path is where
    // Dovecot looks for kUser's mail.
    maildir_ = dir_ + "/home/alice/Maildir";
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(fs::path(maildir_) / sub);
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "state");
    // Everything under home is opened to all, because Dovecot handles the mail as kMailUid, not as
    // the user running the test. It must be able to create and rename files in cur, new and tmp.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "home"))
        fs::permissions(entry.path(), fs::perms::all);
    // The top folder becomes 0755, so the mail uid can pass through it to home, while only the
    // owner can change the configuration and state.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);

    // The TLS port is drawn again for as long as freeLoopbackPort returns the plain port, so the
    // two listeners never share a port.
    port_ = port != 0 ? port : freeLoopbackPort();
    if (tls && options.tlsPort != 0)
        tlsPort_ = options.tlsPort;
    else if (tls)
        do
            tlsPort_ = freeLoopbackPort();
        while (tlsPort_ == port_);
    // The line has the form user:{PLAIN}password, which matches the scheme=PLAIN that authSettings
    // gives the passwd-file driver.
    writeFile(dir / "passwd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n");
    // auth_failure_delay = 0 removes Dovecot's pause after a failed login, so tests of bad
    // credentials finish quickly. The pop3s listener is always written, with tlsPort_ being 0 when
    // there is no certificate.
    std::ostringstream conf;
    conf << "base_dir = " << dir_ << "/run\n"
         << "state_dir = " << dir_ << "/state\n"
         << "log_path = " << dir_ << "/dovecot.log\n"
         << "protocols = pop3\n"
         << "listen = " << listen_ << "\n"
         << tlsSettings(tls) << authSettings(dir, options) << "auth_failure_delay = 0\n"
         << "mail_location = maildir:~/Maildir\n"
         << "userdb {\n  driver = static\n  args = uid=" << kMailUid << " gid=" << kMailUid
         << " home=" << dir_ << "/home/%u\n}\n"
         << "service pop3-login {\n  inet_listener pop3 {\n    port = " << port_
         << "\n  }\n  inet_listener pop3s {\n    port = " << tlsPort_ << "\n    ssl = yes\n  }\n}\n"
         << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    writeFile(dir / "dovecot.conf", conf.str());

    const std::string confPath = dir_ + "/dovecot.conf";
    // Computing confPath before fork means the child only calls execl. -F keeps Dovecot in the
    // foreground, so pid_ is the master process that the destructor signals. _exit(127) ends a
    // child whose exec failed without running the parent's destructors.
    pid_ = fork();
    if (pid_ == 0) {
        execl("/usr/sbin/dovecot", "dovecot", "-c", confPath.c_str(), "-F",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // A hang guard: the wait ends at the first greeting, which a busy machine may take long to
    // get to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms. If exec failed, the child has exited, greets never succeeds and the loop
    // throws at the deadline.
    while (!greets(listen_, port_)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("dovecot did not start; see " + dir_ + "/dovecot.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// waitpid reaps the child, so no zombie remains and Dovecot has stopped writing to the folder
// before the folder is removed.
Dovecot::~Dovecot() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (std::getenv("MAILBROOM_KEEP_DOVECOT") == nullptr) // keep the folder to read its log
        fs::remove_all(dir_, ignored);
}

// Only an IPv6 literal contains ':'. For example, "::1" becomes "[::1]", and address() then gives
// "[::1]:PORT".
std::string Dovecot::host() const {
    return listen_.find(':') != std::string::npos ? "[" + listen_ + "]" : listen_;
}

std::string Dovecot::address() const {
    return host() + ":" + std::to_string(port_);
}

// Each name starts with 1000000000 plus the seed counter, so the first message gets
// 1000000000.M0P1.test and the second 1000000001.M1P1.test. That prefix keeps ten digits, so name
// order is seeding order, which is the order messages() sorts by.
void Dovecot::seed(const std::vector<std::string>& messages) {
    for (const auto& message : messages) {
        char name[64];
        std::snprintf(name, sizeof name, "%010d.M%dP1.test", 1000000000 + seeded_, seeded_);
        ++seeded_;
        const fs::path path = fs::path(maildir_) / "new" / name;
        // The file stays readable by all and writable by others, so a process running under the
        // mail uid can use it.
        writeFile(path, message);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read |
                                  fs::perms::others_write);
    }
}

// Builds the same layout the constructor makes for kUser. The inner loop opens every folder from
// the Maildir subfolder up to, but not including, home.
void Dovecot::addUser(const std::string& user) {
    for (const char* sub : {"cur", "new", "tmp"}) {
        const fs::path path = fs::path(dir_) / "home" / user / "Maildir" / sub;
        fs::create_directories(path);
        for (fs::path p = path; p != fs::path(dir_) / "home"; p = p.parent_path())
            fs::permissions(p, fs::perms::all);
    }
    // The temporary stream appends one line in the constructor's format and closes, flushing, at
    // the end of the statement.
    std::ofstream(fs::path(dir_) / "passwd", std::ios::app)
        << user << ":{PLAIN}" << kPassword << "\n";
}

// tmp/ is left out, since files there are not yet delivered. directory_iterator throws if new/ or
// cur/ is missing.
std::vector<std::string> Dovecot::messages() const {
    std::vector<fs::path> paths;
    for (const char* sub : {"cur", "new"})
        for (const auto& entry : fs::directory_iterator(fs::path(maildir_) / sub))
            paths.push_back(entry.path());
    // Dovecot appends flags (":2,S") when it moves a message to cur/; the base name keeps the
    // order.
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    // Each file is read whole, in binary, in the sorted order.
    std::vector<std::string> texts;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return texts;
}
