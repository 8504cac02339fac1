// A filter command in a process of its own, fed a message's head through a pipe, and the verdict
// read from how it ends: 0 deletes, anything else keeps, 126 and 127 say that it never ran.
#pragma once

#include "base/deadline.h"
#include "system/descriptor.h"
#include "system/subprocess.h"

#include <cstddef>
#include <memory>
#include <string>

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
    FilterProcess(FilterProcess&& other) noexcept = default;
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;
    FilterProcess& operator=(FilterProcess&&) = delete;

    // False when the command could not be started, and once it has been waited for;
    // whyNotRun() then says why it did not start.
    bool started() const { return process_.active(); }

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
    void awaitExitUntilRunEnds();

    enum class Delivery { Open, ReaderGone, Failed };

    Subprocess process_;             // first, so that it goes after its input is closed
    Descriptor input_;               // our end of the pipe, closed once the input is
    std::unique_ptr<char[]> buffer_; // bytes queued for the filter
    size_t buffered_ = 0;
    Delivery delivery_ = Delivery::Open;
    std::string whyNotRun_;
    Deadline runEnds_;
};
