// Running the accounts of the accounts file: one the way the command line runs a mailbox, several
// each in a child process of its own, their output captured and printed whole, in the file's
// order, with the account's name before every line.
#pragma once

struct CommandLine;

// Runs the accounts the command line names (--account, each in the file's order, or
// --all-accounts) from the accounts file (--config or defaultAccountsPath), up to line.parallel at
// once. The whole file and every chosen account are checked before anything connects; a fault is
// said on standard error with kExitUsage. `positionals` is the number of arguments after the
// flags: there must be none. Returns the highest of the accounts' exit statuses; with
// --all-accounts, when any is not 0, one line "NAME: exit status S" per account on standard error
// ends the run. The file, the command line and every account's output are untrusted.
int runAccounts(const char* program, const CommandLine& line, int positionals);
