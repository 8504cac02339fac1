/*
 * Deals accounts out to shards by hashing their names, reads a pod's shard index, and sleeps a
 * random start delay; the three functions share no state.
 */
#include "front/accounts/shard.h"

#include "base/numbers.h"

#include <cerrno>
#include <ctime>

#include <sys/random.h>

int shardOf(std::string_view name, int count) {
    uint64_t hash = kFnvOffsetBasis;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    // The modulo gives a shard from 0 to count - 1; a count of at least 1 keeps it defined.
    return static_cast<int>(hash % static_cast<uint64_t>(count));
}

std::optional<int> shardIndexFrom(const char* value, int count) {
    if (value == nullptr)
        return std::nullopt;
    // Bounding the parse to 0..count-1 makes an out-of-range index nullopt.
    const std::optional<long> index = parseStrictNumber(value, 0, count - 1);
    if (!index)
        return std::nullopt;
    return static_cast<int>(*index);
}

void sleepJitter(int seconds) {
    constexpr uint64_t kMillisecondsPerSecond = 1000;
    constexpr long kNanosecondsPerMillisecond = 1000000;
    uint64_t draw = 0;
    // Without random bytes (a kernel without getrandom) there is no jitter: the run is on time
    // rather than not at all.
    if (seconds <= 0 || getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw))
        return;
    // With seconds = 3 the modulus is 3001, so the draw is 0 to 3000 milliseconds, both ends
    // included.
    const uint64_t milliseconds = draw % (uint64_t(seconds) * kMillisecondsPerSecond + 1);
    timespec pause{static_cast<time_t>(milliseconds / kMillisecondsPerSecond),
                   static_cast<long>(milliseconds % kMillisecondsPerSecond) *
                       kNanosecondsPerMillisecond};
    // nanosleep leaves the unslept remainder in pause, so a signal resumes the wait instead of
    // restarting it.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}
