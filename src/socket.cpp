#include "socket.h"

#include "numbers.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

Deadline Deadline::after(int seconds) {
    Deadline deadline;
    if (seconds > 0)
        deadline.at_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    return deadline;
}

Deadline Deadline::earlier(const Deadline& other) const {
    if (!at_)
        return other;
    if (!other.at_)
        return *this;
    return *at_ <= *other.at_ ? *this : other;
}

bool Deadline::hasPassed() const {
    return at_ && std::chrono::steady_clock::now() >= *at_;
}

int Deadline::remainingMilliseconds() const {
    if (!at_)
        return -1;
    const auto left = *at_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, INT_MAX));
}

// Nothing more may start once the run's time is up: each send and each line checks first.
bool runTimeIsUp(Connection& conn) {
    if (!conn.limits.runEnds.hasPassed())
        return false;
    conn.timedOut = conn.runTimeUp = true;
    return true;
}

std::string timeLimitReason(const TimeLimits& limits, bool runTimeUp) {
    return runTimeUp
               ? "the whole run is limited to " + std::to_string(limits.runSeconds) + " seconds"
               : "no answer within " + std::to_string(limits.replySeconds) + " seconds";
}

namespace {

// The URL forms that mail clients use for POP3 and for POP3 over implicit TLS, with the port each
// one defaults to.
struct Scheme {
    std::string_view prefix;
    uint16_t port;
    bool tls;
};
constexpr Scheme kSchemes[] = {
    {"pop3://", kPop3Port, false},
    {"pop3s://", kPop3sPort, true},
};

// Strips a leading scheme from `rest` and sets the address's defaults from it. Returns false, with
// `error` set, for a scheme this program does not speak or for anything besides host and port
// after it.
bool takeScheme(std::string_view text, std::string_view& rest, ServerAddress& address,
                std::string& error) {
    constexpr std::string_view kSeparator = "://";
    const size_t separator = rest.find(kSeparator);
    if (separator == std::string_view::npos)
        return true; // a bare host[:port]: plain POP3 on port 110
    const std::string_view prefix = rest.substr(0, separator + kSeparator.size());
    const auto scheme =
        std::find_if(std::begin(kSchemes), std::end(kSchemes),
                     [prefix](const Scheme& s) { return equalsIgnoringCase(prefix, s.prefix); });
    if (scheme == std::end(kSchemes)) {
        error = "unknown scheme in \"" + std::string(text) +
                "\": use pop3:// or pop3s://, or give host[:port] alone";
        return false;
    }
    rest.remove_prefix(prefix.size());
    if (!rest.empty() && rest.back() == '/') // as a pasted URL may end
        rest.remove_suffix(1);
    if (rest.find_first_of("/@") != std::string_view::npos) {
        error = "only host[:port] may follow the scheme in \"" + std::string(text) +
                "\": give the user name as its own argument";
        return false;
    }
    address.port = scheme->port;
    address.tls = scheme->tls;
    return true;
}

} // namespace

namespace {

// Takes an IPv6 address in brackets ("[2001:db8::1]", RFC 3986, section 3.2.2) off the front of
// `rest` into `address.host`, without the brackets. Only a numeric address may stand there: the
// brackets exist to set its colons apart from the port's.
bool takeBracketedHost(std::string_view text, std::string_view& rest, ServerAddress& address,
                       std::string& error) {
    const size_t close = rest.find(']');
    const std::string literal(rest.substr(1, close == std::string_view::npos ? 0 : close - 1));
    in6_addr ignored{};
    if (close == std::string_view::npos || inet_pton(AF_INET6, literal.c_str(), &ignored) != 1) {
        error = "invalid IPv6 address in \"" + std::string(text) +
                "\": write it in brackets, as in [2001:db8::1] or [2001:db8::1]:110";
        return false;
    }
    address.host = literal;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest[0] != ':') {
        error = "only :port may follow the IPv6 address in \"" + std::string(text) + "\"";
        return false;
    }
    return true;
}

} // namespace

std::optional<ServerAddress> parseServer(std::string_view text, std::string& error) {
    ServerAddress address;
    std::string_view rest = text;
    if (!takeScheme(text, rest, address, error))
        return std::nullopt;
    if (!rest.empty() && rest[0] == '[') {
        if (!takeBracketedHost(text, rest, address, error))
            return std::nullopt;
    } else {
        address.host = std::string(rest.substr(0, rest.rfind(':')));
        // An IPv6 address written bare: its last group would pass for a port.
        if (address.host.find(':') != std::string::npos) {
            error = "write the IPv6 address in \"" + std::string(text) +
                    "\" in brackets, as in [2001:db8::1] or [2001:db8::1]:110";
            return std::nullopt;
        }
    }
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = parseStrictNumber(rest.substr(colon + 1), 1, 65535);
        if (!port) {
            error = "invalid port in \"" + std::string(text) +
                    "\": the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        address.port = static_cast<uint16_t>(*port);
        address.explicitPort = true;
    }
    if (address.host.empty()) {
        error = "no host name in \"" + std::string(text) + "\"";
        return std::nullopt;
    }
    return address;
}

namespace {

// The client settings that every TLS connection of the run is made from (prepareTls, closeAPI).
SSL_CTX* tlsContext = nullptr;

// The text of the last error OpenSSL queued, for a message.
std::string lastTlsError() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return "the connection ended";
    if (ERR_SYSTEM_ERROR(code))
        return std::strerror(ERR_GET_REASON(code));
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unknown error";
}

} // namespace

// A peer that goes away must never kill the program: writing to a closed connection (or to a
// filter that stopped reading) then fails with EPIPE instead of raising SIGPIPE. Filters get the
// default disposition back when they start.
int initAPI() {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void closeAPI() {
    SSL_CTX_free(tlsContext);
    tlsContext = nullptr;
    ERR_clear_error();
}

namespace {

// One name lookup run by glibc's resolver thread (getaddrinfo_a), so that we can stop waiting for
// a resolver that never answers: getaddrinfo itself cannot be abandoned. The thread writes into
// the request until the lookup ends, so the request must outlive every wait for it.
struct Lookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// A lookup given up before it ended: the resolver thread still owns it, so it is never freed. A
// run gives up on one lookup at most (a lookup that runs out ends the connection attempt), so at
// most one is ever left here; keeping it reachable tells the leak checker that it is not lost.
Lookup* abandonedLookup = nullptr;

enum class LookupEnd { Found, Failed, TimedOut };

// Owns the result of a lookup.
struct AddressList {
    addrinfo* first = nullptr;
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() {
        if (first != nullptr)
            freeaddrinfo(first);
    }
};

timespec asTimespec(int milliseconds) {
    return timespec{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
}

// Looks `host` and `service` up with `hints` like getaddrinfo does, but waits no longer than
// `ends`. `failure` receives getaddrinfo's code when the lookup ended.
LookupEnd lookUpWithin(const std::string& host, const std::string& service, const addrinfo& hints,
                       const Deadline& ends, AddressList& found, int& failure) {
    auto lookup = std::make_unique<Lookup>();
    lookup->name = host;
    lookup->service = service;
    lookup->hints = hints;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0)
        return LookupEnd::Failed;
    while (gai_error(&lookup->request) == EAI_INPROGRESS && !ends.hasPassed()) {
        const int milliseconds = ends.remainingMilliseconds();
        const timespec wait = asTimespec(milliseconds);
        gai_suspend(requests, 1, milliseconds < 0 ? nullptr : &wait); // ends early on a signal
    }
    const int state = gai_error(&lookup->request);
    if (state == EAI_INPROGRESS) {
        if (gai_cancel(&lookup->request) != EAI_CANCELED)
            abandonedLookup = lookup.release();
        else if (gai_error(&lookup->request) == 0)
            freeaddrinfo(lookup->request.ar_result);
        return LookupEnd::TimedOut;
    }
    failure = state;
    found.first = state == 0 ? lookup->request.ar_result : nullptr;
    return found.first != nullptr ? LookupEnd::Found : LookupEnd::Failed;
}

// A resolved address of the server, of either family, ready for connect.
struct ResolvedAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The first address of `family` that the resolver gives for `host`, on `port`, looked up no
// longer than until `ends`; `end` says how the lookup ended, and without an address `failure`
// holds the resolver's code (getaddrinfo's, for gai_strerror) when it gave one.
std::optional<ResolvedAddress> firstAddressOf(const std::string& host, int family, uint16_t port,
                                              const Deadline& ends, LookupEnd& end, int& failure) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    AddressList found;
    end = lookUpWithin(host, service, hints, ends, found, failure);
    if (end != LookupEnd::Found)
        return std::nullopt;
    ResolvedAddress address;
    if (found.first->ai_addrlen <= sizeof address.storage) {
        std::memcpy(&address.storage, found.first->ai_addr, found.first->ai_addrlen);
        address.length = found.first->ai_addrlen;
    }
    if (address.length == 0) {
        end = LookupEnd::Failed;
        return std::nullopt;
    }
    return address;
}

// Chooses the address to connect to: the first IPv4 address, as this program always has (a dotted
// quad included), and only for a host with none, its first IPv6 address (an IPv6 literal
// included). A name with both keeps reaching the IPv4 address it reached before IPv6 was known
// here. Both lookups share the deadline `ends`; one that runs out ends the choice. Without either,
// `failure` holds the resolver's code for the IPv4 look-up, which is the one that says what users
// mean ("Name or service not known").
std::optional<ResolvedAddress> chooseAddress(const std::string& host, uint16_t port,
                                             const Deadline& ends, LookupEnd& end, int& failure) {
    if (auto v4 = firstAddressOf(host, AF_INET, port, ends, end, failure))
        return v4;
    if (end == LookupEnd::TimedOut)
        return std::nullopt;
    int failureV6 = 0;
    return firstAddressOf(host, AF_INET6, port, ends, end, failureV6);
}

// The address in its usual text form: dotted quad, or RFC 5952 for IPv6 ("2001:db8::1").
std::string addressText(const ResolvedAddress& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    const void* bytes =
        address.family() == AF_INET6
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr);
    inet_ntop(address.family(), bytes, text, sizeof text);
    return text;
}

// How TLS begins on a connection: from its first byte (pop3s://, RFC 8314), or after the
// server agreed to STLS (RFC 2595).
enum class TlsStart { Implicit, AfterStls };

enum class Ready { Yes, TimedOut, Failed };

// Waits until `fd` is ready for `events` (or has failed: the next call says how) or `ends`
// passes.
Ready waitFor(int fd, short events, const Deadline& ends) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, ends.remainingMilliseconds());
        if (ready > 0)
            return Ready::Yes;
        if (ready == 0)
            return Ready::TimedOut;
        if (errno != EINTR)
            return Ready::Failed;
    }
}

// Waits on the connection's socket; false when the wait failed or ran out, which is noted on the
// connection.
bool awaitSocket(Connection& conn, short events, const Deadline& ends) {
    switch (waitFor(conn.fd, events, ends)) {
    case Ready::Yes:
        return true;
    case Ready::TimedOut:
        conn.timedOut = true;
        conn.runTimeUp = conn.limits.runEnds.hasPassed();
        return false;
    case Ready::Failed:
        break;
    }
    return false;
}

// After an OpenSSL call on the non-blocking socket returned `result`: waits until the socket is
// ready for what OpenSSL asked for. True to call again; false when the call failed for good or the
// wait ran out.
bool awaitTls(Connection& conn, int result, const Deadline& ends) {
    const int error = SSL_get_error(conn.ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return awaitSocket(conn, POLLIN, ends);
    if (error == SSL_ERROR_WANT_WRITE)
        return awaitSocket(conn, POLLOUT, ends);
    return false;
}

// The authorities' verdicts on a certificate, grouped by what the user can do about them.
bool isUntrustedIssuer(long verdict) {
    switch (verdict) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// Says in one line why the handshake with `host` failed: the certificate's verdict when it was
// the certificate, otherwise OpenSSL's reason.
void reportFailedHandshake(SSL* ssl, const std::string& host, TlsStart start, FILE* errStream) {
    const char* name = host.c_str();
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_OK) // the certificate was never judged, or it passed
        std::fprintf(errStream, "TLS handshake with %s failed: %s%s\n", name,
                     lastTlsError().c_str(),
                     start == TlsStart::Implicit ? " (is this a POP3-over-TLS port?)" : "");
    else if (isUntrustedIssuer(verdict))
        std::fprintf(errStream,
                     "The certificate of %s is not trusted: no certificate authority known here "
                     "issued it (name a private one with SSL_CERT_FILE)\n",
                     name);
    else if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
        std::fprintf(errStream,
                     "The certificate of %s is for another name: check the server name\n", name);
    else if (verdict == X509_V_ERR_CERT_HAS_EXPIRED)
        std::fprintf(errStream,
                     "The certificate of %s has expired (or this machine's clock is wrong)\n",
                     name);
    else if (verdict == X509_V_ERR_CERT_NOT_YET_VALID)
        std::fprintf(errStream,
                     "The certificate of %s is not valid yet (or this machine's clock is wrong)\n",
                     name);
    else
        std::fprintf(errStream, "The certificate of %s could not be verified: %s\n", name,
                     X509_verify_cert_error_string(verdict));
}

// Tells OpenSSL whom the certificate must name (RFC 6125): an IPv4 or IPv6 address must be among
// its IP addresses; a host name among its DNS names, and it goes out as SNI (RFC 6066, which leaves
// addresses out of SNI) so that a server with several names shows the right certificate.
bool expectIdentity(SSL* ssl, const std::string& host) {
    in_addr literal{};
    in6_addr literal6{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1 ||
        inet_pton(AF_INET6, host.c_str(), &literal6) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
}

// Makes the TLS client settings that every connection of the run shares, on the first TLS
// connection: a plain run never pays for OpenSSL's set-up (its providers, and some 40 ms for the
// system's bundle of authorities). closeAPI releases them.
bool prepareTls() {
    if (tlsContext != nullptr)
        return true;
    tlsContext = SSL_CTX_new(TLS_client_method());
    // RFC 8314, section 4.1: TLS 1.2 or newer. A certificate that does not verify ends the
    // handshake, before any POP3 command is sent. The trust store is OpenSSL's default, which a
    // user points elsewhere with SSL_CERT_FILE and SSL_CERT_DIR (the README says how).
    if (tlsContext == nullptr || SSL_CTX_set_min_proto_version(tlsContext, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(tlsContext) != 1) {
        closeAPI();
        return false;
    }
    SSL_CTX_set_verify(tlsContext, SSL_VERIFY_PEER, nullptr);
    return true;
}

// Runs the TLS handshake on the connected socket of `conn` (RFC 8314: implicit TLS, before the
// greeting). Returns false after one line on `errStream` when TLS cannot be set up, the handshake
// fails or the certificate does not verify; the handshake is then all we have sent.
bool startTls(Connection& conn, const std::string& host, TlsStart start, FILE* errStream) {
    ERR_clear_error();
    conn.ssl = prepareTls() ? SSL_new(tlsContext) : nullptr;
    // OpenSSL's socket BIO writes with write(2): safe, since initAPI ignores SIGPIPE. It does not
    // close the descriptor, which stays the Connection's.
    // A write may take part of the bytes (the rest is sent once the socket takes more), and a
    // write retried after a wait may hand over the queue of lines from a new place, grown since.
    if (conn.ssl != nullptr)
        SSL_set_mode(conn.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, conn.fd) != 1 ||
        !expectIdentity(conn.ssl, host)) {
        std::fprintf(errStream, "Cannot start TLS with %s: %s\n", host.c_str(),
                     lastTlsError().c_str());
        return false;
    }
    // The whole handshake is one wait: a server that answers it a byte at a time gains nothing.
    const Deadline ends = conn.limits.forOneWait();
    for (;;) {
        const int connected = SSL_connect(conn.ssl);
        if (connected == 1)
            return true;
        if (!awaitTls(conn, connected, ends))
            break;
    }
    if (conn.timedOut)
        std::fprintf(errStream, "Gave up on the TLS handshake with %s: no answer in time\n",
                     host.c_str());
    else
        reportFailedHandshake(conn.ssl, host, start, errStream);
    return false;
}

// Connects the non-blocking socket of `conn` to `address` (port `port` of `host`) within the
// connection's limits. A connect that runs out of time is said on `errStream`; any other failure
// is left to the caller, with one sentence on it in `whyNot` (if given).
bool connectWithin(Connection& conn, const ResolvedAddress& address, const std::string& host,
                   uint16_t port, FILE* errStream, std::string* whyNot) {
    const Deadline ends = conn.limits.forOneWait();
    int error = 0;
    if (connect(conn.fd, address.get(), address.length) == 0)
        return true;
    // A non-blocking connect goes on in the background, also after a signal cut it short.
    if (errno == EINPROGRESS || errno == EINTR) {
        if (!awaitSocket(conn, POLLOUT, ends)) {
            if (conn.timedOut)
                std::fprintf(errStream, "Gave up connecting to %s: %s\n", host.c_str(),
                             timeLimitReason(conn.limits, conn.runTimeUp).c_str());
            return false;
        }
        socklen_t size = sizeof error;
        if (getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error == 0)
            return true;
    } else {
        error = errno;
    }
    if (whyNot != nullptr)
        *whyNot = "Cannot connect to " + host + " port " + std::to_string(port) + " (" +
                  addressText(address) + "): " + std::strerror(error);
    return false;
}

} // namespace

Connection getSocket(std::string_view host, uint16_t port, int verbose, FILE* errStream, bool tls,
                     const TimeLimits& limits, std::string* whyNot) {
    const std::string hostText(host);
    LookupEnd lookup = LookupEnd::Failed;
    int failure = 0;
    const auto address = chooseAddress(hostText, port, limits.forOneWait(), lookup, failure);
    if (lookup == LookupEnd::TimedOut)
        std::fprintf(errStream, "Gave up looking up %s: %s\n", hostText.c_str(),
                     timeLimitReason(limits, limits.runEnds.hasPassed()).c_str());
    if (!address) {
        if (whyNot != nullptr && lookup != LookupEnd::TimedOut)
            *whyNot = "Cannot resolve " + hostText + ": " +
                      (failure != 0 ? gai_strerror(failure) : "no address");
        return Connection{};
    }

    if (verbose)
        std::printf("%s = %s\n", hostText.c_str(), addressText(*address).c_str());

    Connection conn(socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!conn.isOpen()) {
        myPerror(errStream, "stream socket");
        if (conn.fd == 0)
            close(conn.fd); // a descriptor of 0 is no connection here, but it is still ours
        conn.fd = -1;
        return conn;
    }

    conn.limits = limits;
    if (!connectWithin(conn, *address, hostText, port, errStream, whyNot) ||
        (tls && !startTls(conn, hostText, TlsStart::Implicit, errStream)))
        closeSocket(conn);
    return conn;
}

// Bytes the server sent past its "+OK" to STLS arrived before TLS protects anything: read as TLS
// they would break the handshake at best, and read as a reply they would let anyone on the path
// answer a command of the protected session (the buffered-bytes injection of CVE-2011-0411 and
// its kin). getLine left them in the socket; finding any there ends the upgrade.
bool upgradeToTls(Connection& conn, std::string_view host, FILE* errStream) {
    const std::string hostText(host);
    if (conn.ssl != nullptr) {
        std::fprintf(errStream, "Cannot start TLS with %s: TLS is already on\n", hostText.c_str());
        return false;
    }
    char byte;
    ssize_t waiting;
    do {
        waiting = recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (waiting < 0 && errno == EINTR);
    if (waiting > 0) {
        std::fprintf(errStream,
                     "%s sent data after agreeing to STLS, before the TLS handshake: refused to "
                     "start TLS over it\n",
                     hostText.c_str());
        return false;
    }
    return startTls(conn, hostText, TlsStart::AfterStls, errStream);
}

namespace {

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Sends what the socket takes now of the queued lines, without waiting. Returns the poll(2)
// events to wait for before more can go out: 0 when nothing is left queued, or when the run's time
// is up (nothing goes out after that) or a send broke (noted in conn.sendFailed, the queue
// dropped: the reads that follow find the end of the connection).
short sendQueued(Connection& conn) {
    while (!conn.queued.empty() && !conn.sendFailed && !conn.limits.runEnds.hasPassed()) {
        size_t sent = 0;
        if (conn.ssl != nullptr) {
            const int ok = SSL_write_ex(conn.ssl, conn.queued.data(), conn.queued.size(), &sent);
            if (ok != 1) {
                const int error = SSL_get_error(conn.ssl, ok);
                if (error == SSL_ERROR_WANT_WRITE)
                    return POLLOUT;
                if (error == SSL_ERROR_WANT_READ)
                    return POLLIN;
                ERR_clear_error();
                conn.sendFailed = true;
                break;
            }
        } else {
            const ssize_t put =
                send(conn.fd, conn.queued.data(), conn.queued.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && wouldBlock())
                return POLLOUT;
            if (put <= 0) {
                conn.sendFailed = true;
                break;
            }
            sent = static_cast<size_t>(put);
        }
        conn.queued.erase(0, sent);
    }
    if (conn.sendFailed)
        conn.queued.clear();
    return 0;
}

// Sends the whole of `line`, waiting until `ends` for the socket to take it.
bool sendWhole(std::string_view line, Connection& conn, const Deadline& ends) {
    while (!line.empty()) {
        size_t sent = 0;
        if (conn.ssl != nullptr) {
            // With partial writes on, a write takes whole records; after a wait it is called again
            // with the same bytes, as OpenSSL requires.
            const int ok = SSL_write_ex(conn.ssl, line.data(), line.size(), &sent);
            if (ok != 1) {
                if (!awaitTls(conn, ok, ends)) {
                    ERR_clear_error();
                    return false;
                }
                continue;
            }
        } else {
            const ssize_t put =
                send(conn.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && wouldBlock()) {
                if (!awaitSocket(conn, POLLOUT, ends))
                    return false;
                continue;
            }
            if (put <= 0)
                return false;
            sent = static_cast<size_t>(put);
        }
        line.remove_prefix(sent);
    }
    return true;
}

} // namespace

// The whole line is one wait, however slowly the peer takes it, and so are the lines queued before
// it. Nothing is sent once the run's time is up, so that no command (QUIT least of all) goes out
// past it. The line itself goes straight to the socket, never through the queue, which is not
// wiped: a PASS or AUTH line leaves no copy behind.
bool putLine(std::string_view line, Connection& conn) {
    if (runTimeIsUp(conn) || conn.sendFailed)
        return false;
    const Deadline ends = conn.limits.forOneWait();
    for (short wanted; (wanted = sendQueued(conn)) != 0;)
        if (!awaitSocket(conn, wanted, ends))
            return false;
    if (!conn.queued.empty()) { // the run's time ran out with lines still queued
        runTimeIsUp(conn);
        return false;
    }
    if (conn.sendFailed || !sendWhole(line, conn, ends)) {
        conn.sendFailed = true;
        return false;
    }
    return true;
}

bool queueLines(std::string_view lines, Connection& conn) {
    if (runTimeIsUp(conn) || conn.sendFailed)
        return false;
    conn.queued.append(lines);
    sendQueued(conn);
    return !conn.sendFailed;
}

namespace {

enum class Take { Peek, Consume };

// Receives up to `size` bytes of the connection's stream: the socket's bytes, or over TLS the
// decrypted ones. Peek leaves them there for the next receive. Returns the count, or 0 or less
// when the stream ended or failed, or when no byte came before the deadline of the line being
// read (conn.lineEnds). Waits until at least one byte is there, sending queued lines meanwhile
// whenever the socket takes them: a server that stops reading until we take its replies is never
// kept waiting by us, nor we by it.
ssize_t receive(Connection& conn, char* into, size_t size, Take take) {
    for (;;) {
        const short sending = take == Take::Peek ? sendQueued(conn) : 0;
        short wanted = POLLIN;
        if (conn.ssl != nullptr) {
            size_t got = 0;
            const int ok = take == Take::Peek ? SSL_peek_ex(conn.ssl, into, size, &got)
                                              : SSL_read_ex(conn.ssl, into, size, &got);
            if (ok == 1) {
                conn.bytesReceived += take == Take::Consume ? got : 0;
                return static_cast<ssize_t>(got);
            }
            // Anything but a wish to wait is the end of the stream or a broken one.
            const int error = SSL_get_error(conn.ssl, ok);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return -1;
            }
            wanted = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            const ssize_t got =
                recv(conn.fd, into, size, (take == Take::Peek ? MSG_PEEK : 0) | MSG_DONTWAIT);
            if (got >= 0) {
                conn.bytesReceived += take == Take::Consume ? static_cast<uint64_t>(got) : 0;
                return got;
            }
            if (errno == EINTR)
                continue;
            if (!wouldBlock())
                return -1;
        }
        if (!awaitSocket(conn, static_cast<short>(wanted | sending), conn.lineEnds))
            return -1;
    }
}

} // namespace

// Two receives per line instead of one per byte: peek at what has arrived, then take exactly the
// bytes up to and including the line feed. Bytes of a line whose line feed has not arrived yet are
// taken at once, since they belong to this line whatever follows.
//
// Over TLS the same two steps run on the decrypted stream, and the line discipline holds the same
// way. SSL_peek shows the decrypted bytes of the current record that nobody has taken yet, reading
// and decrypting the next record from the socket only when none are left (so it may show less than
// the line; the loop then goes on, as it does for a partial arrival on a plain socket). SSL_read
// then takes exactly the bytes up to the line feed; OpenSSL promises that a read after a peek
// yields at least the peeked bytes, so it takes those and no more. The rest of the record stays in
// the SSL object's buffer, and the SSL object belongs to the Connection: the next getLine on it,
// the session's or the filter's, starts with the byte after this line feed. OpenSSL reads the
// socket one record at a time (read-ahead is off, its default), so the socket never loses bytes of
// a later record either; the only buffered bytes are those of the current record, inside the
// connection.
//
// The deadline is the line's, not the receive's: it is set when the line's first byte is asked for
// and kept for the pieces of a line longer than `max`, so that a peer dribbling a byte at a time
// cannot stretch a reply past the limit.
namespace {

// Where a batch of lines peeked at in buffer[0, seen) ends: right after the first line equal to
// `last`, else after the last line feed; 0 when there is no line feed at all.
size_t batchEnd(const char* buffer, size_t seen, std::string_view last) {
    size_t lineStart = 0, end = 0;
    for (;;) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(buffer + lineStart, '\n', seen - lineStart));
        if (lineFeed == nullptr)
            return end;
        end = static_cast<size_t>(lineFeed - buffer) + 1;
        if (std::string_view(buffer + lineStart, end - lineStart) == last)
            return end;
        lineStart = end;
    }
}

// What getLine and getLines share: peek, then take no byte past the end wanted. With `batchUntil`
// the first peek takes every whole line it shows (see batchEnd); otherwise, and for the rest of a
// line whose line feed had not arrived at the first peek, up to the first line feed only (the
// bytes after it cannot be told from a line equal to `last` without its start).
char* receiveLines(char* buffer, int max, Connection& conn, size_t* length,
                   std::optional<std::string_view> batchUntil) {
    if (max <= 0)
        return nullptr;
    // A server that always has the next reply ready never makes us wait: the run's end is also
    // checked before each line.
    if (!conn.midLine) {
        if (runTimeIsUp(conn))
            return nullptr;
        conn.lineEnds = conn.limits.forOneWait();
    }
    size_t count = 0;
    const auto limit = static_cast<size_t>(max);
    while (count < limit) {
        char* const at = buffer + count;
        const ssize_t seen = receive(conn, at, limit - count, Take::Peek);
        if (seen <= 0)
            return nullptr;
        const auto peeked = static_cast<size_t>(seen);
        size_t lines = 0;
        if (batchUntil && count == 0) {
            lines = batchEnd(at, peeked, *batchUntil);
        } else if (const void* lineFeed = std::memchr(at, '\n', peeked); lineFeed != nullptr) {
            lines = static_cast<size_t>(static_cast<const char*>(lineFeed) - at) + 1;
        }
        // Bytes of a line whose line feed has not arrived belong to it whatever follows.
        const ssize_t taken = receive(conn, at, lines == 0 ? peeked : lines, Take::Consume);
        if (taken <= 0)
            return nullptr;
        count += static_cast<size_t>(taken);
        if (buffer[count - 1] == '\n')
            break;
    }
    buffer[count] = '\0';
    if (length != nullptr)
        *length = count;
    conn.midLine = buffer[count - 1] != '\n';
    return buffer;
}

} // namespace

char* getLine(char* buffer, int max, Connection& conn, size_t* length) {
    return receiveLines(buffer, max, conn, length, std::nullopt);
}

// Over TLS the peek shows at most the current record: a batch then ends with the record.
char* getLines(char* buffer, int max, Connection& conn, size_t* length, std::string_view last) {
    return receiveLines(buffer, max, conn, length, last);
}

void giveUpAtRunEnd(Connection& conn) {
    conn.timedOut = conn.runTimeUp = true;
    closeSocket(conn);
}

void closeSocket(Connection& conn) {
    if (conn.ssl != nullptr) {
        // close_notify (RFC 8446, section 6.1), sent once, without waiting for the server's: the
        // conversation is over either way. After a failed handshake there is nothing to close.
        if (SSL_is_init_finished(conn.ssl))
            SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl); // and with it the BIO; the descriptor is closed below
        conn.ssl = nullptr;
        ERR_clear_error();
    }
    if (conn.fd > 0)
        close(conn.fd);
    conn.fd = -1;
}

void myPerror(FILE* stream, const char* text) {
    std::fprintf(stream, "%s: %s", text, std::strerror(errno));
}
