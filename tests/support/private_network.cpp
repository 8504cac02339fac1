#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// The child's exit status when it could not get its namespace: like a skipped test in automake.
constexpr int kNoNamespace = 77;

} // namespace

bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    // A new namespace's loopback interface starts down.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

std::optional<bool> inPrivateNetwork(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (!enterPrivateNetwork())
            _exit(kNoNamespace);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return false;
    if (WEXITSTATUS(status) == kNoNamespace)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}
