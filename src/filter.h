// Message filter: an outside command judges one message from its head. The runner starts the
// command through the shell with a pipe to its standard input, asks the server for the message's
// head with TOP (RFC 1939) on the session's connection, relays the reply into the pipe and reads
// the verdict from the command's exit status: 0 deletes, anything else keeps.
#pragma once

#include "match.h"
#include "message_runs.h"
#include "socket.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The verdict on one message. The values are fixed: they index filterResultNames.
enum FilterResult : int {
    FILTER_KEEP = 0,   // the filter ended with a non-zero status (but 126 or 127) or by a signal
    FILTER_DELETE = 1, // the filter exited with status 0
    FILTER_ERROR = 2, // the filter could not be fed, or the server refused TOP: the message is kept
    FILTER_NOT_RUN = 3, // the command could not be started, or the shell said so (exit status 126:
                        // found but not executable, 127: not found): the walk ends there, since
                        // no later message could be judged either
};

// Exit statuses that the shell keeps for a command it could not run (POSIX, "Command Search and
// Execution"). A filter that exits with one of them is taken to be one that never ran.
constexpr int kShellCannotExecute = 126;
constexpr int kShellNotFound = 127;

// The display names of the filter verdicts, indexed by FilterResult. A command that could not be
// run shows as "error", as a filter that could not be fed does.
extern const char* const filterResultNames[4];

// The line buffer of the relay and its read limit: two below the buffer's size. A longer line of
// the reply reaches the filter in pieces of at most respLen bytes. RFC 5322, section 2.1.1, caps a
// line at 998 characters, but mail breaks the rule (unwrapped HTML, unfolded headers); a buffer
// just under the 64 KiB a Linux pipe holds takes such lines whole and hands many short ones over
// in a single read.
constexpr int kResponseSize = 65000;
constexpr int respLen = kResponseSize - 2;

// Where a relayed TOP reply goes: a filter's standard input, or header rules judging it here.
class HeadSink {
  public:
    // Takes the next `size` bytes of the reply; false when they could not be taken, which ends
    // the relay (the rest of the reply is drained).
    virtual bool write(const char* data, size_t size) = 0;

  protected:
    ~HeadSink() = default;
};

// A filter command running in a process of its own, started through /bin/sh -c like popen does,
// reading what we write to its standard input through a pipe. It inherits standard output and
// standard error, nothing else of ours, and SIGPIPE in its default state. The process is waited
// for on every path: at the latest when the value goes away.
//
// What we write is held in a buffer as large as a pipe's capacity and delivered when the buffer
// fills or the input is closed. A filter may stop reading whenever it has made up its mind
// (grep -q exits at its first match): the pipe then has no reader and a write fails with EPIPE.
// That is the filter's decision, not a failure, and it must not depend on how far the filter had
// read when it left: from then on our writes are dropped and its exit status alone decides.
class FilterProcess final : public HeadSink {
  public:
    // `runEnds` is the whole run's end (--max-time): no write to the filter and no wait for it
    // goes past it, and a filter still running then is killed (its verdict is then "keep"; the
    // run has no time left to delete anything anyway).
    explicit FilterProcess(const std::string& command, Deadline runEnds = {});
    ~FilterProcess();
    FilterProcess(FilterProcess&& other) noexcept;
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;
    FilterProcess& operator=(FilterProcess&&) = delete;

    // False when the command could not be started; whyNotStarted() then says why.
    bool started() const { return pid_ > 0; }

    // Queues `size` bytes for the filter, NULs included. False only when delivery failed for a
    // reason other than the filter having stopped reading; once false, always false.
    bool write(const char* data, size_t size) override;

    // Delivers what is still buffered and closes the filter's input, without waiting for it.
    void closeInput();

    // Closes the input if still open and waits for the filter. FILTER_DELETE when it exited with
    // status 0, FILTER_NOT_RUN when it never started or exited with 126 or 127, FILTER_ERROR when
    // what we wrote could not be delivered (other than to a filter that stopped reading), and
    // FILTER_KEEP otherwise.
    FilterResult wait();

    // Why the command did not run, in words, once wait() returned FILTER_NOT_RUN.
    const std::string& whyNotRun() const { return whyNotRun_; }

  private:
    bool flush();
    bool awaitRoom() const;
    void awaitExitUntilRunEnds() const;

    enum class Delivery { Open, ReaderGone, Failed };

    int input_ = -1;                 // our end of the pipe, or -1 once closed
    std::unique_ptr<char[]> buffer_; // bytes queued for the filter
    size_t buffered_ = 0;
    pid_t pid_ = -1;
    Delivery delivery_ = Delivery::Open;
    std::string whyNotRun_;
    Deadline runEnds_;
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
    WriteFailed, // the filter could not be fed (not: stopped reading); the rest was read and
                 // dropped
    Lost,        // the connection broke off; it has been closed
};

// Reads one TOP reply from `conn` and writes it, status line first, to `sink` (a filter, header
// rules; nullptr: the reply is only drained), byte for byte and NULs included, leaving out the
// terminating line. A line longer than respLen arrives in pieces; only a whole line ".\r\n" ends
// the reply. A negative status line is read to its end, however long. At a verbosity above 2 every
// piece received is echoed as "Received response: %s", appended to `echo` or, when it is null,
// printed to standard output. The reply is untrusted.
Relay relayTop(Connection& conn, HeadSink* sink, int verbose, std::string* echo);

// The command that asks for message `msgNo`'s head and `bodyLines` lines of its body.
std::string topCommand(int msgNo, int bodyLines);

// Says on `errStream`, once for the whole walk, that the filter command could not be run and that
// the walk ends without judging or deleting anything more.
void reportFilterNotRun(FILE* errStream, const std::string& filterCmd, const std::string& why);

// Header rules (--match) judging a relayed TOP reply inside the program: the status line is
// skipped, the rest goes to a HeadJudge, which stops judging at `runEnds` (--max-time).
class RulesSink final : public HeadSink {
  public:
    explicit RulesSink(const HeadRules& rules, Deadline runEnds = {});
    // Takes the bytes; false once the run's time ran out while judging them.
    bool write(const char* data, size_t size) override;
    // FILTER_DELETE when a rule matched a line of what was written, FILTER_KEEP otherwise (also
    // when the run's time ran out first).
    FilterResult verdict() { return judge_.finish() ? FILTER_DELETE : FILTER_KEEP; }
    // Whether the run's time ran out before the head was judged: the run ends, see
    // giveUpAtRunEnd.
    bool ranOutOfTime() const { return judge_.ranOutOfTime(); }

  private:
    HeadJudge judge_;
    bool statusLineRead_ = false;
};

// How a filtered walk chooses the messages to delete. Any of the three may be given; -e is never
// given with the other two.
struct Selection {
    const std::string* command = nullptr; // -e: an outside command judges each head
    const HeadRules* rules = nullptr;     // --match: rules judge each head, in-process
    // --larger-than: the messages whose LIST size is above the limit, added in ascending order.
    // They are selected without a look at their head.
    const MessageRuns* large = nullptr;

    bool filtered() const { return command != nullptr || rules != nullptr || large != nullptr; }
    bool isLarge(int msgNo) const;
    // True when message `msgNo` is settled without a TOP: selected by its size, or kept because
    // the size is the only rule.
    bool settledWithoutHead(int msgNo) const {
        return isLarge(msgNo) || (command == nullptr && rules == nullptr);
    }
};
