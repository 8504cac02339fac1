#include "private_network.h"

#include "run_program.h"
#include "scratch_dir.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

namespace {

// Puts `hosts` over /etc/hosts for this process and its children only.
bool privateHostsFile(const std::string& file) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

std::optional<bool> withPrivateHosts(const std::string& address, const std::string& hosts,
                                     const std::function<bool()>& body) {
    const ScratchDir dir("hosts");
    const std::string file = dir.write("hosts", hosts, 0644);
    const pid_t child = fork();
    if (child == 0) {
        // The address goes on with the ip command: the netlink message is longer than the call.
        if (!enterPrivateNetwork() || !privateHostsFile(file) ||
            runProgram({"/bin/ip", "-6", "addr", "add", address + "/128", "dev", "lo"})
                    .exitStatus != 0 ||
            runProgram({"/bin/ip", "-6", "addr", "show", "dev", "lo"}).out.find(address) ==
                std::string::npos)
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
