#include "net/resolver.h"

#include "base/deadline.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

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

// The lookups given up before they ended: the resolver thread still owns each, so none is ever
// freed. A run gives up on one lookup at most (a lookup that runs out ends the connection
// attempt), but a worker of an accounts run runs one account after another, a retry runs again,
// and each may give one up. Keeping them reachable tells the leak checker that they are not lost;
// the list itself is never freed, since its end at exit would lose them again.
std::vector<Lookup*>& abandonedLookups() {
    static auto* lookups = new std::vector<Lookup*>;
    return *lookups;
}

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
            abandonedLookups().push_back(lookup.release());
        else if (gai_error(&lookup->request) == 0)
            freeaddrinfo(lookup->request.ar_result);
        return LookupEnd::TimedOut;
    }
    failure = state;
    found.first = state == 0 ? lookup->request.ar_result : nullptr;
    return found.first != nullptr ? LookupEnd::Found : LookupEnd::Failed;
}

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

// `host` as the address it plainly is, a dotted quad or an IPv6 address in its standard form,
// without asking the resolver: the answer would be the same, and the resolver's thread costs
// more than the rest of a short session's work on loopback. Anything else (a name, the older
// forms inet_aton reads, a scoped IPv6 address) is for the resolver.
std::optional<ResolvedAddress> literalAddress(const std::string& host, uint16_t port) {
    ResolvedAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof *v4;
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof *v6;
        return address;
    }
    return std::nullopt;
}

} // namespace

std::optional<ResolvedAddress> chooseAddress(const std::string& host, uint16_t port,
                                             const Deadline& ends, LookupEnd& end, int& failure) {
    if (auto literal = literalAddress(host, port)) {
        end = LookupEnd::Found;
        return literal;
    }
    if (auto v4 = firstAddressOf(host, AF_INET, port, ends, end, failure))
        return v4;
    if (end == LookupEnd::TimedOut)
        return std::nullopt;
    int failureV6 = 0;
    return firstAddressOf(host, AF_INET6, port, ends, end, failureV6);
}

std::string addressText(const ResolvedAddress& address) {
    char text[INET6_ADDRSTRLEN] = "?"; // room for the longest form of either family
    const void* bytes =
        address.family() == AF_INET6
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr);
    inet_ntop(address.family(), bytes, text, sizeof text);
    return text;
}
