// Running the accounts of the accounts file: one the way the command line runs a mailbox, several
// in a few worker processes (worker_pool), their output captured and printed whole, in the
// file's order, with the account's name before every line.
#pragma once

struct CommandLine;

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
// ends the run. With --print-config each chosen account's settings are printed instead
// (printConfig, a blank line between two), nothing runs and the status is 0. The file, the
// command line and every account's output are untrusted.
int runAccounts(const char* program, const CommandLine& line, int positionals);
