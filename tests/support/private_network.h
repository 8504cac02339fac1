// A private network for tests that need a fixed port, such as the POP3 port 110 that the CGI run
// always uses: a network namespace with nothing but its own loopback interface, where no other
// process on the machine listens.
#pragma once

// Moves the calling process (and every thread and child it starts from now on) into a new network
// namespace whose loopback interface is up. Returns false when the system does not allow that
// (it takes root, or CAP_SYS_ADMIN).
bool enterPrivateNetwork();
