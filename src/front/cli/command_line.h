// The command line: the flags, the long options and the server, user and password arguments of a
// run of one mailbox, read into a job; the accounts file and the CGI request are the other front
// ends. Everything on it is untrusted.
#pragma once

#include "job/job.h"
#include "job/settings.h"

#include <optional>
#include <string>
#include <vector>

// What the command line asks for: the job it describes, and what only the command line says.
struct CommandLine : MailboxJob, RunChoice {
    int firstPositional = 0;      // argv index of the server argument
    std::string error;            // a bad flag or long option, said in a sentence
    bool bodyLinesGiven = false;  // a "-tN" was given
    std::vector<SettingId> given; // the long options given: they override the file's
    // True when the run is of accounts from the accounts file, not of the server argument.
    bool runsAccounts() const { return allAccounts || !accounts.empty(); }
};

// Reads the flags from argv[1] on: every argument that begins with "-", until the first that does
// not, is a flag judged by its second character only; a lone "-" and a lone "--" are skipped, and
// a letter the program does not know sets `error`. Values stick to their letter ("-t5", "-egrep
// x"). An argument of "--" and a name is a long option (see settings()): one that takes a value
// takes it after "=" or, without one, as the next argument, whatever that holds; an unknown one,
// or one with a bad or missing value, sets `error`, and so do options that do not go together (-e
// with --match or --larger-than, --ignore-case without --match). The server, user and password
// arguments are not read here. `argv` is untrusted.
CommandLine parseCommandLine(int argc, const char* const* argv);
