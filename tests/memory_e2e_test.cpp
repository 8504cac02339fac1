// The walk's memory does not grow with the mailbox: a server that claims 2^31 - 1 messages and
// accepts every DELE at once keeps the pipelined walk busy for minutes, and what the program holds
// meanwhile must stay flat. Its size is read from /proc while it runs; the run is then stopped.
#include "loopback.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A server as fast as a loopback socket allows: it answers every line it reads, in one send per
// read, and records nothing but how many DELEs it answered.
class BottomlessServer {
  public:
    BottomlessServer() : listener_(bindLoopback(port_, 1)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~BottomlessServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    BottomlessServer(const BottomlessServer&) = delete;
    BottomlessServer& operator=(const BottomlessServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    long deletions() const { return deletions_; }

  private:
    std::string answer(const std::string& line) {
        if (line.rfind("DELE ", 0) == 0) {
            ++deletions_;
            return "+OK\r\n";
        }
        if (line == "STAT")
            return "+OK 2147483647 0\r\n";
        if (line == "CAPA")
            return "+OK\r\nPIPELINING\r\n.\r\n";
        return "+OK\r\n";
    }

    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        while (!stop_ && poll(&waiting, 1, 100) == 0) {
        }
        const int client = stop_ ? -1 : accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        send(client, "+OK\r\n", 5, MSG_NOSIGNAL);
        std::string pending, replies;
        char chunk[65536];
        while (!stop_) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 100) == 0)
                continue;
            const ssize_t got = recv(client, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            pending.append(chunk, static_cast<size_t>(got));
            size_t start = 0;
            for (size_t end; (end = pending.find("\r\n", start)) != std::string::npos;
                 start = end + 2)
                replies += answer(pending.substr(start, end - start));
            pending.erase(0, start);
            if (!replies.empty() && send(client, replies.data(), replies.size(), MSG_NOSIGNAL) !=
                                        static_cast<ssize_t>(replies.size()))
                break;
            replies.clear();
        }
        close(client);
    }

    uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<long> deletions_{0};
    std::thread thread_;
};

// The resident set of process `pid` in kB, from /proc/PID/status; -1 when it cannot be read.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

TEST(Memory, AWalkOverTwoBillionMessagesStaysFlat) {
    BottomlessServer server;
    const std::string program = mailbroomPath();
    const std::string target = server.address();
    const char* argv[] = {program.c_str(), "-d", target.c_str(), "alice", "pw", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB before it is used
    // again, which would look like growth: the program's own memory is what is measured here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    std::vector<const char*> env{asanOptions.c_str()};
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string_view(*variable).substr(0, 13) != "ASAN_OPTIONS=")
            env.push_back(*variable);
    env.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(env.data())),
              0);
    posix_spawn_file_actions_destroy(&actions);

    // A first look once the walk is well under way (its buffers and window filled), then more
    // over five seconds of deletions.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long firstDeletions = server.deletions();
    const long firstKilobytes = residentKilobytes(pid);
    long mostKilobytes = firstKilobytes;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        mostKilobytes = std::max(mostKilobytes, residentKilobytes(pid));
    }
    const long deletions = server.deletions() - firstDeletions;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    ASSERT_GT(firstKilobytes, 0);
    EXPECT_GT(deletions, 10000) << "the walk hardly moved; nothing was measured";
    // Holding the deleted numbers took 4 bytes for each; runs of them take nothing that grows.
    // The bound is generous: half a byte for each, plus half a megabyte for the allocator's moods.
    const long grownKilobytes = mostKilobytes - firstKilobytes;
    EXPECT_LT(grownKilobytes, 512 + deletions / 2048)
        << deletions << " deletions in 5 s took the program from " << firstKilobytes << " kB to "
        << mostKilobytes << " kB";
}
