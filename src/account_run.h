// Running the accounts of the accounts file: one the way the command line runs a mailbox, several
// each in a child process of its own, their output captured and printed whole, in the file's
// order, with the account's name before every line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct CommandLine;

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

// Runs the accounts the command line names (--account, each in the file's order, or
// --all-accounts) from the accounts file (--config or defaultAccountsPath), up to line.parallel at
// once. The whole file and every chosen account are checked before anything connects; a fault is
// said on standard error with kExitUsage. `positionals` is the number of arguments after the
// flags: there must be none. With --shard only the chosen accounts whose names fall in the shard
// run (none: nothing runs, status 0); "auto/N" with JOB_COMPLETION_INDEX unset or out of range is
// said on standard error with kExitUsage. With --jitter a random time up to that many seconds
// (getrandom) is slept before the first account starts. Returns the highest of the accounts' exit
// statuses; with
// --all-accounts, when any is not 0, one line "NAME: exit status S" per account on standard error
// ends the run. The file, the command line and every account's output are untrusted.
int runAccounts(const char* program, const CommandLine& line, int positionals);
