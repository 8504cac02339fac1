// The walk's memory does not grow with the mailbox: a server that claims 2^31 - 1 messages and
// accepts every DELE at once keeps the pipelined walk busy for hours, and what the program holds
// meanwhile must stay flat. Its size is read from /proc at set counts of deletions; the run is
// then stopped. Nor does the LIST that --larger-than reads: millions of lines leave the program's
// peak where a short listing leaves it. Both bound memory, not time: each look waits for the
// server to have seen so much of the run, however long the machine takes to get there.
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

    // Waits until the server has answered `count` DELEs (true), or until the client has gone
    // before that (false).
    bool awaitDeletions(long count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return deletions_ >= count || ended_; });
        return deletions_ >= count;
    }

    long deletions() {
        std::lock_guard lock(mutex_);
        return deletions_;
    }

  private:
    std::string answer(const std::string& line, long& deletions) {
        if (line.rfind("DELE ", 0) == 0) {
            ++deletions;
            return "+OK\r\n";
        }
        if (line == "STAT")
            return "+OK 2147483647 0\r\n";
        if (line == "CAPA")
            return "+OK\r\nPIPELINING\r\n.\r\n";
        return "+OK\r\n";
    }

    void serve() {
        converse();
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    void converse() {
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
            long deletions = 0;
            for (size_t end; (end = pending.find("\r\n", start)) != std::string::npos;
                 start = end + 2)
                replies += answer(pending.substr(start, end - start), deletions);
            pending.erase(0, start);
            if (deletions > 0) {
                std::lock_guard lock(mutex_);
                deletions_ += deletions;
                changed_.notify_all();
            }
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
    std::mutex mutex_;
    std::condition_variable changed_;
    long deletions_ = 0;
    bool ended_ = false; // the connection is over, or never came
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
        thread_ = std::thread([this] {
            serve();
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~ListingServer() {
        stop_ = true;
        release();
        thread_.join();
        close(listener_);
    }
    ListingServer(const ListingServer&) = delete;
    ListingServer& operator=(const ListingServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits until the client, process `client`, has sent QUIT (true), or has gone without it: it
    // hung up, or it ended before it got here, connected or not (false). However long it takes:
    // the LIST is long, and a sanitized program on a busy machine reads it slowly.
    bool awaitQuit(pid_t client) {
        std::unique_lock lock(mutex_);
        while (!quit_ && !ended_) {
            // The process's end is no event that a condition variable hears of: it is looked for
            // between waits (WNOWAIT leaves it to be reaped by its caller).
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(client), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == client)
                return false;
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return quit_;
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

    // Waits for `fd` to be readable until the owner stops the server: no fixed limit, since how
    // long the client takes grows with the machine's load.
    bool awaitReadable(int fd) {
        pollfd entry{fd, POLLIN, 0};
        int ready = 0;
        while (!stop_ && (ready = poll(&entry, 1, 100)) == 0) {
        }
        return ready > 0 && !stop_;
    }

    void serve() {
        if (!awaitReadable(listener_))
            return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string pending = "";
        bool open = sendAll(client, "+OK\r\n");
        char received[4096];
        while (open) {
            if (!awaitReadable(client))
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
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
    bool released_ = false;
    bool ended_ = false; // the connection is over, or will never come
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
    const long peak = server.awaitQuit(pid) ? procStatusKilobytes(pid, "VmHWM") : -1;
    server.release();
    if (peak < 0)
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return peak;
}

} // namespace

TEST(Memory, AWalkOverTwoBillionMessagesStaysFlat) {
    // The first look once the walk is well under way (its buffers and window filled), then ten
    // more over the deletions that follow. A sanitized program deletes some ten times slower: a
    // third as many keep its run to seconds, and still show the 4 bytes a deletion that a list
    // of numbers took far above the bound.
    constexpr long kUnderWay = 20000;
    constexpr long kMeasured = kProgramSanitized ? 300000 : 1000000;
    constexpr int kLooks = 10;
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

    const bool underWay = server.awaitDeletions(kUnderWay);
    const long firstDeletions = server.deletions();
    const long firstKilobytes = procStatusKilobytes(pid, "VmRSS");
    long mostKilobytes = firstKilobytes;
    bool walked = underWay;
    for (int look = 1; walked && look <= kLooks; ++look) {
        walked = server.awaitDeletions(firstDeletions + kMeasured * look / kLooks);
        mostKilobytes = std::max(mostKilobytes, procStatusKilobytes(pid, "VmRSS"));
    }
    const long deletions = server.deletions() - firstDeletions;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    ASSERT_TRUE(walked) << "the walk ended after " << server.deletions() << " deletions";
    ASSERT_GT(firstKilobytes, 0);
    // Holding the deleted numbers took 4 bytes for each; runs of them take nothing that grows.
    // The bound is generous: half a byte for each, plus half a megabyte for the allocator's moods.
    const long grownKilobytes = mostKilobytes - firstKilobytes;
    EXPECT_LT(grownKilobytes, 512 + deletions / 2048)
        << deletions << " deletions took the program from " << firstKilobytes << " kB to "
        << mostKilobytes << " kB";
}

// --larger-than keeps the LIST as runs of messages, not a number per line: the peak after millions
// of lines is that after one line, give or take the runs a hostile listing can force (capped at
// two mebibytes). The bound is far below the four bytes a line that a list of numbers took.
// Only the plain program's peak is its own: under the sanitizers the allocator, its shadow and
// its pools are theirs, and a listing short enough for a sanitized run's seconds stays below the
// cap of the runs, where no bound tells runs from numbers. The sanitized program reads a shorter
// listing to its end, for the faults the sanitizers catch.
TEST(Memory, AListingOfMillionsOfLinesLeavesThePeakFlat) {
    constexpr long kLines = kProgramSanitized ? 300000 : 4000000;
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
        ASSERT_GT(peak, 0) << "the run did not come to QUIT";
        if (kProgramSanitized)
            continue;
        // 4 bytes a line would be 16,000 kB; the runs' cap and the allocator's moods take 4,096.
        EXPECT_LT(peak - baseline, 4096) << "a " << kLines << "-line LIST took the peak from "
                                         << baseline << " kB to " << peak << " kB";
    }
}
