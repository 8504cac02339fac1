// The run of one mailbox that the command line names after its flags: the server, the user name
// and the password (or where it comes from), or what --server-info takes.
#pragma once

#include "front/cli/command_line.h"

// Runs the mailbox that the arguments after the flags name (server, user name and, unless a
// password source is given, the password), once `line` holds no error: completes the job with
// them, checks it and runs it. A fault is said on standard error with kExitUsage. The password
// argument is wiped from argv as it is taken. Without a password argument nor a source, when
// standard input is a terminal, the password is asked for on the terminal (askPassword) once the
// job is checked; elsewhere that is the usage error it always was. With --print-config the job's
// settings are printed instead (printConfig) and nothing runs: exit status 0.
int runServerArguments(const char* program, CommandLine& line, int argc, char** argv);
