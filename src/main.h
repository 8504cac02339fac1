// Front end: reads the command line, or the CGI request when a web server runs the program, checks
// it, runs one mailbox session and turns its outcome into the exit status.
#pragma once

#include "cgi.h"
#include "pop3.h"

#include <optional>
#include <string>

// Exit statuses of a command-line run. Scripts and cron jobs rely on them.
constexpr int kExitSuccess = 0;      // the conversation reached QUIT
constexpr int kExitUsage = 1;        // bad command line: nothing was tried
constexpr int kExitConnection = 2;   // no connection, or it was lost: nothing was deleted
constexpr int kExitLoginRefused = 3; // the server refused the login, or we refused to send it
constexpr int kExitRefused = 4;      // the server refused what the run needed (STAT, QUIT, the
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
    SessionOptions options;  // "--no-pipelining", "--jobs=N", "--timeout=S", "--starttls",
                             // "--auth=MECH"
    bool help = false;       // "--help"
    bool version = false;    // "--version"
    int firstPositional = 0; // argv index of the server argument
    std::string error;       // a bad long option, said in a sentence
    // "--password-file=FILE", "--password-env=NAME" or "--password-command=CMD", and the FILE,
    // NAME or CMD.
    PasswordSource passwordSource = PasswordSource::Argument;
    std::string passwordFrom;
};

// Reads the flags from argv[1] on: every argument that begins with "-", until the first that does
// not, is a flag judged by its second character only; unknown letters (and a lone "--") are
// skipped. Values stick to their letter ("-t5", "-egrep x"). An argument of "--" and a name is a
// long option: an unknown one, or one with a bad value, sets `error`. `argv` is untrusted.
CommandLine parseCommandLine(int argc, const char* const* argv);

// Writes the usage text to standard error and returns kExitUsage.
int usage(const char* programName);

// Writes the usage text followed by the long options, the server syntax and the exit statuses to
// standard output, for "--help".
void printHelp(const char* programName);

// The exit status that tells a caller how the session ended.
int exitStatusFor(SessionOutcome outcome);

// The largest form body a CGI run accepts. The form's five short fields need a few hundred bytes;
// the bound keeps a client from making the program hold whatever it cares to send.
constexpr long kMaxFormBytes = 8192;

// The body of a CGI request, as far as the program takes one.
struct FormBody {
    CgiValue data;       // the form data of a POST, up to its first NUL; absent for other requests
    std::string refusal; // when not empty: the one line saying why the request was refused
};

// Reads the form data of a CGI request. Only a POST of application/x-www-form-urlencoded data has
// any: exactly `contentLength` bytes are read from `input`. Any other POST, a missing, malformed
// or larger than kMaxFormBytes length, and input that ends early are refused. Other methods read
// nothing and have no form data. The arguments are REQUEST_METHOD, CONTENT_TYPE and CONTENT_LENGTH
// from the environment, null when unset; they and the body are untrusted.
FormBody readFormBody(const char* method, const char* contentType, const char* contentLength,
                      int input);

// Looks a parameter up in the form data first and in the query string after it, so that a posted
// form needs no query string and a GET needs no body. `query` is untrusted.
CgiValue cgiParameter(std::string_view name, const FormBody& body, std::string_view query);

// True when a CGI request's server names a port of its own. The CGI run refuses such a server: it
// must not become a way for anyone who reaches the web page to probe other ports of hosts behind
// the web server. `server` is untrusted.
bool namesAPort(std::string_view server);

// The whole program: the CGI branch when QUERY_STRING is set, otherwise the command line.
int mailbroomMain(int argc, char** argv);
