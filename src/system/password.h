// Passwords that never touch the command line: read from the first line of a private file
// (--password-file=FILE), taken from an environment variable (--password-env=NAME) or printed by a
// command (--password-command=CMD, the way OAuth 2.0 token helpers hand out access tokens). A
// password given as an argument is visible to every local user through ps for a moment; a file with
// mode 600 or the environment of a cron job or a service manager is not.
#pragma once

#include "system/secret.h"

#include <cstddef>
#include <string>
#include <string_view>

// The longest first line a password file may have, its line end not counted. A password travels
// in one POP3 command, and RFC 2449 (section 4) caps a command at 255 octets, so no server takes
// a password anywhere near this long; the bound is there so that a wrong path (a log file, a disk
// image) never makes us read more than a few kilobytes.
constexpr size_t kMaxPasswordFileLine = 4096;

// Reads the password from the first line of the file at `path`, without its line end ("\n" or
// "\r\n"), into `password`. The file may be a regular file, a pipe (`<(pass show mail)`,
// /dev/stdin fed by a pipe) or a character device (a terminal); reading stops at the end of the
// first line. Refuses, with a sentence naming the file and what to do in `error`: a file that
// cannot be opened, one owned by a user other than the one running the program and root, one of
// any other kind (a directory, a socket), a regular file that group or others may read or write
// (mode & 077; as ssh refuses such a key, for both), an empty first line, a first line longer
// than kMaxPasswordFileLine and one holding a NUL byte. At most kMaxPasswordFileLine + 2 bytes
// are read, and the buffer they pass through is wiped. `path` and the file's bytes are untrusted.
bool readPasswordFile(const std::string& path, Secret& password, std::string& error);

// Takes the password from the environment variable `name` into `password`, then overwrites the
// value in the process's environment block (so that it no longer shows in /proc/PID/environ) and
// removes the variable (so that filter commands do not inherit it). Refuses an unset or empty
// variable with a sentence in `error`. `name` and the value are untrusted.
bool readPasswordEnv(const std::string& name, Secret& password, std::string& error);

// The most output of a password command that is read: the first line, up to kMaxPasswordCommandLine
// and its line end, is kept and the rest is read and dropped up to this bound (so that a helper
// that prints more is not stopped by a closed pipe); past it the pipe is closed.
constexpr size_t kMaxPasswordCommandOutput = 1 << 20;

// The longest first line a password command may print: an OAuth 2.0 access token runs to a few
// kilobytes, and the same bound as a SASL credential keeps a broken helper from handing us more.
constexpr size_t kMaxPasswordCommandLine = 16384;

// How long a password command may take when the run has no --max-time: a keyring or a token
// helper with a cached token answers within a second, and one that asks the user for a passphrase
// within a minute; a helper that hangs (a keyring locked with no one to unlock it, a network
// that never answers) must not hold a cron job for ever.
constexpr int kPasswordCommandSeconds = 60;

// The time a password command may take: the run's --max-time (`maxTimeSeconds`) when it sets
// one, otherwise kPasswordCommandSeconds. A helper that waits for a login in a browser needs a
// longer --max-time.
int passwordCommandSeconds(int maxTimeSeconds);

// Runs `command` with /bin/sh -c in a process group of its own (standard input and standard error
// are the program's, so that a helper may ask and say why it failed; standard output is a pipe)
// and takes the first line of what it prints, without its line end ("\n" or "\r\n"), into
// `password`. When this process's group owns the controlling terminal, the command's group is
// lent it while it runs (so that it may read a passphrase there) and it is taken back after.
// The command has ended when its shell has exited: what it left running in the background is not
// waited for, however long it holds the pipe. Refuses, with a sentence naming the command in
// `error`: a command that cannot be started, one that exits with a status other than 0 or is
// killed (the status is named), one that has not ended within `seconds` (its process group is
// then killed; 0 or less: no limit), output that is empty or begins with an empty line, a first
// line longer than kMaxPasswordCommandLine and one holding a NUL byte. The buffer the output
// passes through is wiped. `command` and its output are untrusted.
bool readPasswordCommand(const std::string& command, int seconds, Secret& password,
                         std::string& error);

// The three readers for a caller that keeps the password in a std::string of its own (and wipes
// it itself, for instance with Secret::wipe): the same checks, messages and effects.
bool readPasswordFile(const std::string& path, std::string& password, std::string& error);
bool readPasswordEnv(const std::string& name, std::string& password, std::string& error);
bool readPasswordCommand(const std::string& command, int seconds, std::string& password,
                         std::string& error);

// The longest password typed at the prompt, its line end not counted: what a terminal in
// canonical mode takes in one line (Linux's line buffer holds 4096 bytes, the line end among
// them), so that a pasted access token is not cut short by the program before the terminal
// would cut it.
constexpr size_t kMaxTypedPasswordLine = 4095;

// Asks for the password on the controlling terminal (/dev/tty): writes `prompt` there, reads one
// line with the echo off (QuietTerminal: the echo comes back, and Ctrl-C ends the program, on
// every path) and takes it, without its line end, into `password`. /dev/tty rather than the
// standard streams: standard output is read by scripts, and standard error may go to a log
// while the person who is to type sits at the terminal, as ssh and sudo ask there too. Refuses,
// with a sentence in `error`: no terminal to open, an empty line, the end of input (Ctrl-D)
// before any character, a line longer than kMaxTypedPasswordLine or holding a NUL byte, and a
// signal that ended the prompt. The buffer the line passes through is wiped. What is typed is
// untrusted.
bool askPassword(std::string_view prompt, Secret& password, std::string& error);
