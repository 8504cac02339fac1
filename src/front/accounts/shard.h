// Shards and jitter: how a fleet of machines, or the pods of a Kubernetes Indexed Job, share one
// accounts file (--shard) and spread their start (--jitter).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The hash that deals the accounts out to shards (--shard=I/N): FNV-1a, 64 bits, of the bytes of
// the account's name (the table's name in the accounts file), modulo N. It is stated in the
// manual page, so that a person can tell which machine runs an account; it depends on nothing
// but the name, so every machine holding the same accounts file deals them out alike, whatever
// the order of the file or the machine's byte order.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL; // FNV-1a's starting value
constexpr uint64_t kFnvPrime = 1099511628211ULL;              // FNV's 64-bit prime

// The shard, 0 to count - 1, of the account named `name` (untrusted). `count` is at least 1.
int shardOf(std::string_view name, int count);

// The index of "--shard=auto/N" from the value of JOB_COMPLETION_INDEX (nullptr: not set), which
// a Kubernetes Indexed Job gives each of its pods: a decimal number from 0 to count - 1, nothing
// else (no sign, no blank). Nullopt otherwise. `value` is untrusted.
std::optional<int> shardIndexFrom(const char* value, int count);

// Sleeps a random time from 0 to `seconds`, to the millisecond, drawn with getrandom(2): machines
// started alike (one image, one clock, one timer) must not draw alike. 0 or less: no sleep.
void sleepJitter(int seconds);
