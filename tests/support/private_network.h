// A private network for tests that need a fixed, well-known port (110, 995) that the machine may
// use already or that other test runs may want: a network namespace with nothing but its own
// loopback interface, where no other process on the machine listens.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Moves the calling process (and every thread and child it starts from now on) into a new network
// namespace whose loopback interface is up. Returns false when the system does not allow that
// (it takes root, or CAP_SYS_ADMIN).
bool enterPrivateNetwork();

// Runs `body` in a child process in a new network namespace with its loopback up, and returns
// what it returned; nullopt when no such namespace can be made here (the caller skips). The child
// ends with _exit: give it only values whose clean-up the parent does.
std::optional<bool> inPrivateNetwork(const std::function<bool()>& body);

// Runs `body` in a child process in a new network namespace (loopback up, and `address`, an IPv6
// address, added to it) and a new mount namespace whose /etc/hosts holds only `hosts`: a name
// can resolve there to exactly the addresses a test wants. Returns what `body` returned; nullopt
// when the namespaces or the address cannot be had here (the caller skips). The child ends with
// _exit, as for inPrivateNetwork.
std::optional<bool> withPrivateHosts(const std::string& address, const std::string& hosts,
                                     const std::function<bool()>& body);
