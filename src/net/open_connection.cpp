#include "net/open_connection.h"

#include "net/connection_wait.h"
#include "net/resolver.h"
#include "net/tls.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

// A peer that goes away must never kill the program: writing to a closed connection (or to a
// filter that stopped reading) then fails with EPIPE instead of raising SIGPIPE. Filters get the
// default disposition back when they start.
int initAPI() {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void closeAPI() {
    releaseTlsSettings();
}

namespace {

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
                     const TimeLimits& limits, std::string* whyNot, const TlsTrust& trust) {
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
        conn.fd.reset(); // a descriptor of 0 is no connection here, but it is still ours
        return conn;
    }

    conn.limits = limits;
    conn.trust = trust;
    if (!connectWithin(conn, *address, hostText, port, errStream, whyNot) ||
        (tls && !startTls(conn, hostText, TlsStart::Implicit, errStream)))
        closeSocket(conn);
    return conn;
}

void myPerror(FILE* stream, const char* text) {
    std::fprintf(stream, "%s: %s", text, std::strerror(errno));
}
