// Front end: reads the command line, or the CGI request when a web server runs the program, checks
// it, runs one mailbox session and turns its outcome into the exit status.
#pragma once

#include "pop3.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of a command-line run. Scripts and cron jobs rely on them.
constexpr int kExitSuccess = 0;      // the conversation reached QUIT
constexpr int kExitUsage = 1;        // bad command line: nothing was tried
constexpr int kExitConnection = 2;   // no connection, or it was lost: nothing was deleted
constexpr int kExitLoginRefused = 3; // the server refused the login, or we refused to send it
constexpr int kExitRefused = 4; // the server refused what the run needed (STAT, LIST, QUIT, the
                                // undo of pipelined deletions), or QUIT went unanswered
constexpr int kExitFilterNotRun = 5; // the filter command could not be run: the walk ended there

enum class Mode { None, Status, Delete };

// Where the password comes from: the third positional argument, or instead of it a file, an
// environment variable or the output of a command, so that it never shows on the command line.
enum class PasswordSource { Argument, File, Environment, Command };

// What the flags before the server argument ask for.
struct CommandLine {
    int verbose = 0;                      // one per "-v"
    Mode mode = Mode::None;               // the later of "-s" and "-d"
    int bodyLines = 0;                    // "-tN", read as atoi reads N
    std::optional<std::string> filterCmd; // "-ePROG", taken whole, possibly empty
    SessionOptions options;           // "--no-pipelining", "--jobs=N", "--timeout=S", "--starttls",
                                      // "--auth=MECH", "--quiet", "--larger-than=SIZE"
    std::vector<std::string> matches; // every "--match=REGEX", in order
    bool ignoreCase = false;          // "--ignore-case"
    bool help = false;                // "--help"
    bool version = false;             // "--version"
    int firstPositional = 0;          // argv index of the server argument
    std::string error;                // a bad long option, said in a sentence
    // "--password-file=FILE", "--password-env=NAME" or "--password-command=CMD", and the FILE,
    // NAME or CMD.
    PasswordSource passwordSource = PasswordSource::Argument;
    std::string passwordFrom;
    std::vector<std::string> given;        // the long options given, by name ("--jobs"), for the
                                           // accounts file: the command line overrides it
    bool bodyLinesGiven = false;           // a "-tN" was given
    std::optional<std::string> configPath; // "--config=FILE"
    std::vector<std::string> accounts;     // "--account=NAME", each time given
    bool allAccounts = false;              // "--all-accounts"
    int parallel = 1;                      // "--parallel=N"
    // True when the run is of accounts from the accounts file, not of the server argument.
    bool runsAccounts() const { return allAccounts || !accounts.empty(); }
};

// A long option the command line knows, and whether it takes a value.
struct LongOption {
    std::string_view name; // "--timeout"
    bool takesValue;       // given as "--name=value" or as "--name value"
};

// Every long option the command line knows.
std::span<const LongOption> longOptions();

// The known long option that `option` ("--name" or "--name=value") names; null when unknown.
// `option` is untrusted.
const LongOption* findLongOption(std::string_view option);

// The known long option nearest to `typed` (a name without "=value"), when it is close enough to
// be a typo of it. `typed` is untrusted.
std::optional<std::string_view> nearestLongOption(std::string_view typed);

// Reads the flags from argv[1] on: every argument that begins with "-", until the first that does
// not, is a flag judged by its second character only; a lone "-" and a lone "--" are skipped, and
// a letter the program does not know sets `error`. Values stick to their letter ("-t5", "-egrep
// x"). An argument of "--" and a name is a long option: one that takes a value (see longOptions)
// takes it after "=" or, without one, as the next argument, whatever that holds; an unknown one, or
// one with a bad or missing value, sets `error`, and so do options that do not go together (-e with
// --match or --larger-than,
// --ignore-case without --match). `argv` is untrusted.
CommandLine parseCommandLine(int argc, const char* const* argv);

// Reads a --larger-than size: decimal bytes, or with a suffix k, M or G (any case) for KiB, MiB or
// GiB. Nothing for anything else or a size beyond the range of long. `text` is untrusted.
std::optional<long> parseSize(std::string_view text);

// Writes the usage text to standard error and returns kExitUsage.
int usage(const char* programName);

// Writes the usage text followed by the long options, the server syntax and the exit statuses to
// standard output, for "--help".
void printHelp(const char* programName);

// The exit status that tells a caller how the session ended.
int exitStatusFor(SessionOutcome outcome);

// The whole program: the CGI branch when QUERY_STRING is set, otherwise the command line.
int mailbroomMain(int argc, char** argv);
