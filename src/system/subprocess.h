// Child processes: the one owner of a process this program starts (a filter, a password command,
// an account of a run of several, the CGI's captured session). It starts the process with its
// standard streams taken from descriptors we own, waits for it with or without a deadline, kills
// it (its whole process group when it has one) and reads its exit status in one place. Whatever
// path the caller takes, the process is waited for when the value goes, so none is left a zombie.
#pragma once

#include "system/descriptor.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/types.h>

class Deadline;

// How a child process ended, read once from its wait status.
struct ExitStatus {
    enum class How {
        Exited, // it exited: `number` is its exit status
        Killed, // a signal ended it: `number` is the signal
        Unknown // it could not be waited for: `number` is the errno of the wait
    };
    How how = How::Unknown;
    int number = 0;

    // The reading of a status that waitpid(2) gave.
    static ExitStatus fromWait(int wstatus);

    bool exitedWith(int status) const { return how == How::Exited && number == status; }

    // "exited with status N", "was killed by signal N" or "could not be waited for".
    std::string describe() const;
};

// How a child starts and how it is treated when its owner lets it go unwaited.
struct StartOptions {
    // Descriptors (ours, borrowed for the start) that become the child's standard input, output
    // and error; -1 leaves the child ours. They must lie above 2, or one could be overwritten by
    // another's placing; close-on-exec on them does not matter, since dup2 clears it.
    int input = -1;
    int output = -1;
    int errors = -1;
    // A process group of its own, led by the child: what it starts can be killed with it, and a
    // terminal's Ctrl-C reaches it only through us.
    bool ownGroup = false;
    // This program ignores SIGPIPE (a peer may go at any time); a command that runs others gets
    // the default back, as a shell gives it, so that its own pipelines end as usual.
    bool defaultPipeSignal = false;
    // The signal sent to the child alone when its owner lets it go before it was waited for; 0:
    // none, it is waited for as it is. With a group of its own, what it leaves in the group is
    // then killed once it has ended.
    int endSignal = 0;
    // The exit status of a forked child that could not set its streams up.
    int setupFailedStatus = 127;
};

// How long Subprocess::awaitEnd looks for the child's end between polls when the kernel gives
// no pidfd (before Linux 5.3): often enough that a child that exits leaves no noticeable wait.
constexpr int kExitCheckMilliseconds = 50;

// One child process, waited for on every path.
class Subprocess {
  public:
    Subprocess() = default;
    ~Subprocess();
    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&&) = delete;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Starts the program at `path` (no PATH search) with `argv` and our environment, through
    // posix_spawn. Returns 0, or the error that kept it from starting. `argv` is untrusted.
    int spawn(const char* path, char* const argv[], const StartOptions& options);

    // Starts a copy of this process that runs `body` and exits with what it returns (0 to 254),
    // its standard output and error flushed first; a body may also exec. A body that throws
    // ends the child with options.setupFailedStatus: the copy never returns into our code. Standard
    // output and error are flushed before the fork, so that nothing buffered goes out twice.
    // Returns 0, or the error that kept it from starting (errno is then that too).
    int fork(const StartOptions& options, const std::function<int()>& body);

    // True from the start until the child has been waited for.
    bool active() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // True once the child has ended (or was waited for). An ended child is left a zombie until
    // reap(), so that its number, which is also its group's, goes to no other process before
    // what it left in its group has been killed.
    bool hasEnded();

    enum class Wake {
        Ended,    // the child has ended; it is not yet waited for
        Ready,    // `also` has an event (in its revents)
        TimedOut, // `ends` came first, or the wait itself failed
    };
    // Waits until the child ends, `also` (when given) has an event, or `ends` passes, whichever
    // comes first (an unset deadline: no limit). Through a pidfd; without one, the child's end
    // is looked for every kExitCheckMilliseconds.
    Wake awaitEnd(const Deadline& ends, pollfd* also = nullptr);

    // Sends `signal` to the child's group when it leads one, to the child otherwise.
    void signal(int signal) const;
    // Sends `signal` to the child alone.
    void signalChild(int signal) const;

    // Waits for the child, however long it takes, and returns how it ended; then inactive. When
    // it was already waited for, returns what that wait read.
    ExitStatus reap();

  private:
    int pidfd();
    void adopt(pid_t pid, const StartOptions& options);

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    int endSignal_ = 0;
    bool pidfdTried_ = false;
    Descriptor pidfd_; // opened when first waited on: a filter per message must not cost one
    ExitStatus status_;
};

// How many processes this process has started (Subprocess::spawn and fork) since it began. A
// piece of work that started none cannot have left one running: the worker that ran it may take
// the next piece.
unsigned long processesStarted();

// Makes our end of a pipe non-blocking (the other end is a description of its own and stays as
// it is). False, with errno, when it cannot be.
bool setNonBlocking(const Descriptor& end);

// Reads from `pipe` what it gives, at most `most` bytes: until it would block (a non-blocking
// pipe), `most` bytes have come, or its end. Closes `pipe` at its end and at an error. Each read
// goes into room() (never empty) and took(n) is told how many bytes came; a reader of secrets
// gives room in a buffer that is wiped. The bytes are untrusted.
void readPipe(Descriptor& pipe, size_t most, const std::function<std::span<char>()>& room,
              const std::function<void(size_t)>& took);

// The same for bytes that need no wiping, handed to `take` a piece at a time.
void readPipe(Descriptor& pipe, size_t most, const std::function<void(std::string_view)>& take);
