// The whole conversation against arbitrary server bytes: the session talks to one end of a
// socketpair, and the other end replays the input and hangs up. The first byte picks the run:
// status, delete, a filtered dry run or a filtered delete with parallel filters and pipelining.
#include "pop3.h"
#include "socket.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

FILE* nowhere = nullptr;

void replay(int fd, std::string bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initAPI();
    nowhere = std::fopen("/dev/null", "w");
    std::freopen("/dev/null", "w", stdout); // the session's report is not the point here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 4;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    std::thread server(replay, ends[1], bytes);
    const std::optional<std::string_view> filter =
        mode >= 2 ? std::optional<std::string_view>("cat >/dev/null") : std::nullopt;
    SessionOptions options;
    options.jobs = mode == 3 ? 2 : 1;
    pop3conversation(Connection(ends[0]), "fuzz", "alice", "secret", mode == 3 ? 3 : 1,
                     mode == 1 || mode == 3, nowhere, 1, filter, options);
    server.join();
    close(ends[1]);
    return 0;
}
