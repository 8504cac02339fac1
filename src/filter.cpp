#include "filter.h"

#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// Shared by every call: a 65000-byte line is too large for the stack, and lines are written to
// the pipe straight from here, never copied.
char response[kResponseSize];

// A filter may exit without reading its input. Writing to its pipe then raises SIGPIPE, which
// would end this program with the session half done. The signal is blocked while the pipe is fed
// and closed, and a pending one is taken back before the old mask returns; the write itself then
// fails with EPIPE, which the relay handles. The child was started before the block, so it keeps
// the ordinary disposition.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
    }
    ~SigpipeBlock() {
        if (!alreadyPending_) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const timespec noWait{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &noWait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t previous_{};
    bool alreadyPending_ = false;
};

// The filter process and the write end of its standard input, closed and waited for on every
// path.
class FilterPipe {
  public:
    explicit FilterPipe(const std::string& command) : stream_(popen(command.c_str(), "w")) {}
    ~FilterPipe() { close(); }
    FilterPipe(const FilterPipe&) = delete;
    FilterPipe& operator=(const FilterPipe&) = delete;

    bool started() const { return stream_ != nullptr; }
    bool write(const char* data, size_t size) { return std::fwrite(data, size, 1, stream_) == 1; }

    // Delivers what is still buffered, waits for the filter and returns pclose's status (-1 when
    // the close itself failed).
    int close() {
        if (stream_ == nullptr)
            return -1;
        const int status = pclose(stream_);
        stream_ = nullptr;
        return status;
    }

  private:
    FILE* stream_;
};

// The whole terminating line of a multi-line reply (RFC 1939, section 3).
bool isTerminator(const char* line, size_t length) {
    return length == 3 && std::memcmp(line, ".\r\n", 3) == 0;
}

// Reads one piece of the reply into `response`. Returns false when the connection broke off, in
// which case it has been closed.
bool readPiece(Connection& conn, size_t& length, int verbose) {
    if (getLine(response, respLen, conn, &length) == nullptr) {
        closeSocket(conn);
        return false;
    }
    if (verbose > 2)
        std::printf("Received response: %s", response);
    return true;
}

// Reads and drops the rest of a reply whose relay failed, so that none of it is taken for the
// reply to a later command. `atLineStart` tells whether the next piece begins a line.
void drainReply(Connection& conn, bool atLineStart, int verbose) {
    size_t length = 0;
    while (readPiece(conn, length, verbose)) {
        if (atLineStart && isTerminator(response, length))
            return;
        atLineStart = response[length - 1] == '\n';
    }
}

} // namespace

const char* const filterResultNames[3] = {"keep", "delete", "error"};

FilterResult checkFilter(const std::string& filterCmd, int bodyLines, Connection& conn, int msgNo,
                         int verbose) {
    std::fflush(stdout); // the filter shares standard output: keep our lines ahead of its own
    FilterPipe filter(filterCmd);
    if (!filter.started())
        return FILTER_ERROR;
    SigpipeBlock noSigpipe;

    char command[48];
    std::snprintf(command, sizeof command, "TOP %d %d\r\n", msgNo, bodyLines);
    putLine(command, conn); // a failed send shows up as a missing reply below
    if (verbose > 1)
        std::printf("Sent command: %s", command);

    size_t length = 0;
    if (!readPiece(conn, length, verbose))
        return filter.close() == 0 ? FILTER_DELETE : FILTER_KEEP;
    if (response[0] != '+') {
        filter.close(); // no terminating line follows a negative reply
        return FILTER_ERROR;
    }

    // A line longer than respLen arrives in pieces; only a piece that starts a line can be the
    // terminator, so a continuation that happens to read ".\r\n" is passed on as data.
    bool atLineStart = true;
    do {
        if (atLineStart && isTerminator(response, length))
            break;
        atLineStart = response[length - 1] == '\n';
        // A line is written up to its first NUL, as a C string; an empty item fails the write.
        if (!filter.write(response, std::strlen(response))) {
            filter.close();
            drainReply(conn, atLineStart, verbose);
            return FILTER_ERROR;
        }
    } while (readPiece(conn, length, verbose));

    return filter.close() == 0 ? FILTER_DELETE : FILTER_KEEP;
}
