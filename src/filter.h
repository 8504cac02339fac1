// Message filter: an outside command judges one message from its head. The runner starts the
// command through the shell with a pipe to its standard input, asks the server for the message's
// head with TOP (RFC 1939) on the session's connection, relays the reply into the pipe and reads
// the verdict from the command's exit status: 0 deletes, anything else keeps.
#pragma once

#include "socket.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The verdict on one message. The values are fixed: they index filterResultNames.
enum FilterResult : int {
    FILTER_KEEP = 0,   // the filter ended with a non-zero status, by a signal, or the close failed
    FILTER_DELETE = 1, // the filter exited with status 0
    FILTER_ERROR = 2,  // the filter could not be started or fed, or the server refused TOP
};

// The line buffer of the relay and its read limit: two below the buffer's size. A longer line of
// the reply reaches the filter in pieces of at most respLen bytes.
constexpr int kResponseSize = 65000;
constexpr int respLen = kResponseSize - 2;

// A filter command running in a process of its own, started through /bin/sh -c like popen does,
// reading what we write to its standard input through a buffered stream. It inherits standard
// output and standard error, nothing else of ours, and SIGPIPE in its default state. The process
// is waited for on every path: at the latest when the value goes away.
class FilterProcess {
  public:
    explicit FilterProcess(const std::string& command);
    ~FilterProcess();
    FilterProcess(FilterProcess&& other) noexcept;
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;
    FilterProcess& operator=(FilterProcess&&) = delete;

    // False when the command could not be started.
    bool started() const { return pid_ > 0; }

    // Writes `size` bytes as one item of the buffered stream; false when the stream reports the
    // item as not written (an empty item always is).
    bool write(const char* data, size_t size);

    // Delivers what is still buffered and closes the filter's input, without waiting for it.
    void closeInput();

    // Closes the input if still open and waits for the filter. FILTER_DELETE when it exited with
    // status 0 and all input was delivered, FILTER_KEEP otherwise (also when it never started).
    FilterResult wait();

  private:
    FILE* input_ = nullptr;
    std::unique_ptr<char[]> buffer_; // the stream's buffer; outlives the stream
    pid_t pid_ = -1;
    bool deliveryFailed_ = false;
};

// The command line that the shell runs for `filterCmd`. A plain simple command (one command with
// its arguments: no list, pipeline, redirection, compound command, substitution, assignment or
// builtin) gets "exec " in front, so that the shell becomes the command instead of starting it
// as a second process: bash does the same on its own, dash does not. The command, its arguments,
// their expansions and its exit status stay the same. Anything else is returned unchanged.
// `filterCmd` comes from the user.
std::string shellCommandLine(const std::string& filterCmd);

// The words of `filterCmd` when the shell would do nothing with it but run one external program
// with those arguments: blanks between words, single quotes, double quotes and backslashes only,
// nothing that could expand, glob, redirect, join or substitute, and a first word that is neither
// a reserved word nor a builtin. Nullopt for anything else, which is left to the shell.
// `filterCmd` comes from the user.
std::optional<std::vector<std::string>> plainWords(std::string_view filterCmd);

// How the relay of one TOP reply ended.
enum class Relay {
    Complete,    // the whole reply, up to its terminating line, reached the filter
    Refused,     // the status line was negative; POP3 sends nothing after it
    WriteFailed, // the filter could not be fed; the rest of the reply was read and dropped
    Lost,        // the connection broke off; it has been closed
};

// Reads one TOP reply from `conn` and writes it to `filter` (nullptr: no filter, so the reply is
// only drained), leaving out the terminating line. A line longer than respLen arrives in pieces;
// only a whole line ".\r\n" ends the reply. At a verbosity above 2 every piece received is
// echoed as "Received response: %s", appended to `echo` or, when it is null, printed to standard
// output. The reply is untrusted.
Relay relayTop(Connection& conn, FilterProcess* filter, int verbose, std::string* echo);

// The command that asks for message `msgNo`'s head and `bodyLines` lines of its body.
std::string topCommand(int msgNo, int bodyLines);

// Judges message `msgNo` with one filter run: starts `filterCmd`, sends TOP, relays the reply and
// waits for the verdict. Borrows `conn`, which must be in the transaction state with no command
// outstanding, and leaves it the same way: the whole TOP reply, up to its terminating line, is read
// before returning. When the reply breaks off the connection is closed, which the caller sees as
// !conn.isOpen(); the filter's status on what it received then decides. A negative TOP reply, a
// failed write and a filter that cannot be started give FILTER_ERROR; in the last case no TOP is
// sent. At a verbosity above 1 the command sent is echoed, above 2 every line received.
FilterResult checkFilter(const std::string& filterCmd, int bodyLines, Connection& conn, int msgNo,
                         int verbose);
