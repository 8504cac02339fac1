// How --shard deals the accounts out: the hash the manual page states (FNV-1a, 64 bits, of the
// name's bytes, modulo N) and the index "auto/N" reads from JOB_COMPLETION_INDEX.
#include "front/accounts/shard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// FNV-1a as its authors publish it, written out here apart from the program's own, so that a
// change to either shows.
uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

} // namespace

TEST(Shard, IsTheStatedHashOfTheNameModuloN) {
    const struct {
        const char* name;
        uint64_t hash; // FNV-1a 64
        int count;
        int shard;
    } cases[] = {
        // The published test vectors of FNV-1a 64: the empty string, "a", "foobar".
        {"", 0xcbf29ce484222325ULL, 3, 2},
        {"a", 0xaf63dc4c8601ec8cULL, 7, 5},
        {"foobar", 0x85944171f73967e8ULL, 1000, 968},
        // Account names as a file has them.
        {"alice", 0x508b2abb65a03907ULL, 3, 2},
        {"bob", 0x004d4419134a0a54ULL, 3, 0},
        {"home", 0x402d1bcc7e6f9d6eULL, 3, 1},
        // The bytes of the name, not its letters: UTF-8 "café" is five bytes.
        {"caf\xc3\xa9", 0x48e8823acfa40d89ULL, 7, 0},
        // One shard takes everything.
        {"work", 0x7058edf6366825c0ULL, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fnv1a64(c.name), c.hash) << c.name;
        EXPECT_EQ(shardOf(c.name, c.count), c.shard) << c.name;
    }
    // Bytes above 0x7f count as themselves, not as negative chars.
    const std::string high = "\xff\x80x";
    EXPECT_EQ(static_cast<uint64_t>(shardOf(high, 997)), fnv1a64(high) % 997);
}

TEST(Shard, AutoTakesOnlyAnIndexBelowN) {
    const struct {
        const char* value;
        int count;
        std::optional<int> index;
    } cases[] = {
        {"0", 3, 0},                               // the first pod
        {"2", 3, 2},                               // the last pod
        {"3", 3, std::nullopt},                    // one past the last
        {nullptr, 3, std::nullopt},                // not set: not in an Indexed Job
        {"", 3, std::nullopt},                     // set but empty
        {"-1", 3, std::nullopt},                   // a sign
        {" 1", 3, std::nullopt},                   // a blank
        {"1x", 3, std::nullopt},                   // something after the number
        {"99999999999999999999", 3, std::nullopt}, // beyond any long
        {"0", 1, 0},                               // one shard: index 0 only
    };
    for (const auto& c : cases)
        EXPECT_EQ(shardIndexFrom(c.value, c.count), c.index)
            << (c.value ? c.value : "(unset)") << " of " << c.count;
}
