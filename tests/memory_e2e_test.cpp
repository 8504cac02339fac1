// The walk's memory does not grow with the mailbox: a server that claims 2^31 - 1 messages and
// accepts every DELE at once keeps the pipelined walk busy for minutes, and what the program holds
// meanwhile must stay flat. Its size is read from /proc while it runs; the run is then stopped.
// Nor does the LIST that --larger-than reads: millions of lines leave the program's peak where a
// short listing leaves it.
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
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

// The environment of a measured run: ours, but under AddressSanitizer freed memory waits in a
// quarantine of up to 256 MB before it is used again, which would look like growth: the program's
// own memory is what is measured here.
class Environment {
  public:
    Environment() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        asanOptions_ = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        variables_.push_back(asanOptions_.c_str());
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::string_view(*variable).substr(0, 13) != "ASAN_OPTIONS=")
                variables_.push_back(*variable);
        variables_.push_back(nullptr);
    }
    char** pointers() const { return const_cast<char**>(variables_.data()); }

  private:
    std::string asanOptions_;
    std::vector<const char*> variables_;
};

// How the sizes of a generated LIST run.
enum class Sizes {
    AllLarge,    // every message above the limit: one stretch
    Alternating, // every other one above it: a stretch per line
};

// A server whose LIST reply is `lines` lines made as they are sent, never held whole. It holds
// its answer to QUIT until `release` is called, so that the client is still there to be measured.
class ListingServer {
  public:
    ListingServer(long lines, Sizes sizes)
        : lines_(lines), sizes_(sizes), listener_(bindLoopback(port_, 1)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ListingServer() {
        release();
        thread_.join();
        close(listener_);
    }
    ListingServer(const ListingServer&) = delete;
    ListingServer& operator=(const ListingServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits (up to a minute) until the client has sent QUIT; false when it did not.
    bool awaitQuit() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return quit_; });
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    bool sendAll(int client, const std::string& bytes) {
        return send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    bool sendListing(int client) {
        std::string chunk = "+OK\r\n";
        for (long n = 1; n <= lines_; ++n) {
            const bool large = sizes_ == Sizes::AllLarge || n % 2 == 0;
            chunk += std::to_string(n) + (large ? " 5000\r\n" : " 10\r\n");
            if (chunk.size() > 60000) {
                if (!sendAll(client, chunk))
                    return false;
                chunk.clear();
            }
        }
        return sendAll(client, chunk + ".\r\n");
    }

    void answerQuit(int client) {
        {
            std::unique_lock lock(mutex_);
            quit_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        sendAll(client, "+OK\r\n");
    }

    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 20000) <= 0)
            return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string pending = "";
        bool open = sendAll(client, "+OK\r\n");
        char received[4096];
        while (open) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 20000) <= 0)
                break;
            const ssize_t got = recv(client, received, sizeof received, 0);
            if (got <= 0)
                break;
            pending.append(received, static_cast<size_t>(got));
            for (size_t end; open && (end = pending.find("\r\n")) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (line == "LIST")
                    open = sendListing(client);
                else if (line == "STAT")
                    open = sendAll(client, "+OK " + std::to_string(lines_) + " 0\r\n");
                else if (line == "CAPA")
                    open = sendAll(client, "+OK\r\n.\r\n");
                else if (line == "QUIT") {
                    answerQuit(client);
                    open = false;
                } else
                    open = sendAll(client, "+OK\r\n");
            }
        }
        close(client);
    }

    long lines_;
    Sizes sizes_;
    uint16_t port_ = 0;
    int listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
    bool released_ = false;
};

// The peak resident set, in kB, of a dry run with --larger-than against `server`, read when the
// run sends QUIT; -1 when it did not get there.
long peakOfListingRun(ListingServer& server) {
    const std::string program = mailbroomPath();
    const std::string target = server.address();
    const char* argv[] = {program.c_str(), "-s", "--larger-than=1k", target.c_str(), "alice", "pw",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const Environment env;
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), env.pointers());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    const long peak = server.awaitQuit() ? procStatusKilobytes(pid, "VmHWM") : -1;
    server.release();
    if (peak < 0)
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return peak;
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
    const Environment env;
    pid_t pid = -1;
    ASSERT_EQ(
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), env.pointers()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // A first look once the walk is well under way (its buffers and window filled), then more
    // over five seconds of deletions.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long firstDeletions = server.deletions();
    const long firstKilobytes = procStatusKilobytes(pid, "VmRSS");
    long mostKilobytes = firstKilobytes;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        mostKilobytes = std::max(mostKilobytes, procStatusKilobytes(pid, "VmRSS"));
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

// --larger-than keeps the LIST as runs of messages, not a number per line: the peak after millions
// of lines is that after one line, give or take the runs a hostile listing can force (capped at
// two mebibytes). The bound is far below the four bytes a line that a list of numbers took.
TEST(Memory, AListingOfMillionsOfLinesLeavesThePeakFlat) {
    constexpr long kLines = 4000000;
    ListingServer small(1, Sizes::AllLarge);
    const long baseline = peakOfListingRun(small);
    ASSERT_GT(baseline, 0);
    struct Case {
        const char* name;
        Sizes sizes;
    };
    const Case cases[] = {
        {"every message large: one stretch", Sizes::AllLarge},
        {"large and small in turn: a stretch a line, up to the cap", Sizes::Alternating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListingServer server(kLines, c.sizes);
        const long peak = peakOfListingRun(server);
        ASSERT_GT(peak, 0);
        // 4 bytes a line would be 16,000 kB; the runs' cap and the allocator's moods take 4,096.
        EXPECT_LT(peak - baseline, 4096) << "a " << kLines << "-line LIST took the peak from "
                                         << baseline << " kB to " << peak << " kB";
    }
}
