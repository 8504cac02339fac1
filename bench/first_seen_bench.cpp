// The first-seen state at the size of a large mailbox: 100,000 uids of 70 characters. Times one
// run's work on the state after the UIDL listing has arrived (open and read the file, date every
// message, write the file back) and reports the process's peak memory. A measure, not a test:
// built with the tests (first_seen_bench in the build folder), run by hand:
//     build/first_seen_bench [MESSAGES]
// The first round starts from no file; the later rounds read the file the one before wrote, with
// a tenth of the uids replaced (deleted mail and new mail).
#include "state/first_seen.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A uid of 70 characters, unique to `serial`.
std::string uidFor(long serial) {
    char head[32];
    std::snprintf(head, sizeof head, "%012ld", serial);
    return std::string(head) + std::string(kMaxUidBytes - 12, 'u');
}

long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
    char pattern[] = "/tmp/mailbroom-first-seen-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::printf("%d uids of %zu characters; peak memory before: %ld kB\n", messages, kMaxUidBytes,
                peakKilobytes());
    long firstSerial = 0;
    for (int round = 0; round < 4; ++round) {
        UidlListing listing;
        for (int n = 1; n <= messages; ++n)
            listing.add(n, uidFor(firstSerial + n));
        const auto start = std::chrono::steady_clock::now();
        FirstSeenState state;
        std::string error;
        if (FirstSeenState::open(dir, "bench@localhost:110", state, error) !=
            FirstSeenState::Opened::Ok) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const auto dates = state.update(listing, 1700000000 + round);
        if (!state.save(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("round %d: open+read+update+save %.1f ms, %zu uids kept, file %ju bytes, "
                    "peak memory %ld kB\n",
                    round, ms, state.size(),
                    static_cast<uintmax_t>(std::filesystem::file_size(
                        dir + "/" + stateFileName("bench@localhost:110"))),
                    peakKilobytes());
        firstSerial += messages / 10;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
