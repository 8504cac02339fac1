// Runs a piece of a test in a private network namespace, whose own loopback lets it listen on a
// well-known port (110, 995) that the machine may use already or that other test runs may want.
#pragma once

#include <functional>
#include <optional>

// Runs `body` in a child process in a new network namespace with its loopback up, and returns
// what it returned; nullopt when no such namespace can be made here (the caller skips). The child
// ends with _exit: give it only values whose clean-up the parent does.
std::optional<bool> inPrivateNetwork(const std::function<bool()>& body);
