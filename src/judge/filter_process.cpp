#include "judge/filter_process.h"

#include "judge/shell_words.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

const char* const filterResultNames[4] = {"keep", "delete", "error", "error"};

namespace {

// The buffer of the filter's input stream: as large as a pipe's capacity on Linux. A head up to
// this size then reaches the filter in one write when its input is closed, whole, even when the
// filter decides after its first lines and exits without reading on (grep -q does).
constexpr size_t kFilterInputBuffer = 65536;

// Descriptors 0 to 2 are the standard streams; a pipe end that landed there (because the program
// was started with one of them closed) would be clobbered when the child's input is set up.
bool moveAboveStandardStreams(Descriptor& end) {
    if (end.get() > 2)
        return true;
    end.reset(fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
    return end.isOpen();
}

// Starts the filter: straight from its words when the shell would do nothing but run that one
// program with them, which saves a process start per message; otherwise, or when that program
// cannot be started (the shell then says why in its own words, and exits with 126 or 127), through
// /bin/sh -c as popen does. Returns 0 or the error of the last start tried.
int spawnFilter(const std::string& command, const StartOptions& options, Subprocess& process) {
    if (auto words = plainWords(command)) {
        std::vector<char*> argv;
        for (std::string& word : *words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string& program = programPath(words->front());
        if (!program.empty() && process.spawn(program.c_str(), argv.data(), options) == 0)
            return 0;
    }
    char shell[] = "sh", dashC[] = "-c";
    std::string line = shellCommandLine(command);
    char* argv[] = {shell, dashC, line.data(), nullptr};
    return process.spawn("/bin/sh", argv, options);
}

std::string describeError(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The words for a filter that ended with one of the shell's "could not run" statuses.
std::string describeShellStatus(int status) {
    return status == kShellNotFound
               ? "the command was not found (exit status 127)"
               : "the command was found but could not be executed (exit status 126)";
}

} // namespace

FilterProcess::FilterProcess(const std::string& command, Deadline runEnds) : runEnds_(runEnds) {
    // Close-on-exec: no filter may hold the input of another, or that one never sees its end.
    std::optional<PipeEnds> pipe = openPipe();
    if (!pipe || !moveAboveStandardStreams(pipe->read) || !moveAboveStandardStreams(pipe->write)) {
        whyNotRun_ = describeError("no pipe for its input", errno);
        return;
    }
    StartOptions options;
    options.input = pipe->read.get();
    // This program ignores SIGPIPE (a filter may stop reading at any time); the filter gets the
    // default back, so that shell pipelines inside it behave as usual.
    options.defaultPipeSignal = true;
    const int spawnError = spawnFilter(command, options, process_);
    pipe->read.reset();
    if (spawnError != 0) {
        whyNotRun_ = describeError("it could not be started", spawnError);
        return;
    }
    // Our end only (the filter's is a description of its own): a filter that stops reading
    // without exiting must not hold a write past the run's end.
    setNonBlocking(pipe->write);
    input_ = std::move(pipe->write);
    buffer_ = std::make_unique<char[]>(kFilterInputBuffer);
}

FilterProcess::~FilterProcess() {
    if (started())
        wait();
}

// Hands the buffered bytes to the pipe. A filter that no longer reads has decided: what it did not
// take is dropped, and that is no failure.
bool FilterProcess::flush() {
    size_t done = 0;
    while (done < buffered_ && delivery_ == Delivery::Open) {
        const ssize_t n = ::write(input_.get(), buffer_.get() + done, buffered_ - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EPIPE)
            delivery_ = Delivery::ReaderGone;
        else if (n < 0 && errno == EAGAIN && !awaitRoom())
            delivery_ = Delivery::Failed; // the run's time is up
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            delivery_ = Delivery::Failed;
    }
    buffered_ = 0;
    return delivery_ != Delivery::Failed;
}

bool FilterProcess::write(const char* data, size_t size) {
    if (!input_.isOpen())
        return false;
    while (size > 0 && delivery_ == Delivery::Open) {
        const size_t room = kFilterInputBuffer - buffered_;
        const size_t taken = std::min(room, size);
        std::memcpy(buffer_.get() + buffered_, data, taken);
        buffered_ += taken;
        data += taken;
        size -= taken;
        if (buffered_ == kFilterInputBuffer)
            flush();
    }
    return delivery_ != Delivery::Failed;
}

void FilterProcess::closeInput() {
    if (!input_.isOpen())
        return;
    flush();
    input_.reset();
}

// Waits for room in the pipe, until the run's end at most. False when that came first.
bool FilterProcess::awaitRoom() const {
    pollfd room = {input_.get(), POLLOUT, 0};
    int ready;
    do {
        ready = poll(&room, 1, runEnds_.remainingMilliseconds());
    } while (ready < 0 && errno == EINTR);
    return ready != 0; // an error or a hang-up shows in the next write
}

// Waits for the filter to end, until the run's end at most, and kills it when that comes first:
// the run is over, and a filter that would not end must not hold it (nor, left behind, anything
// else).
void FilterProcess::awaitExitUntilRunEnds() {
    if (runEnds_.isSet() && process_.awaitEnd(runEnds_) == Subprocess::Wake::TimedOut)
        process_.signal(SIGKILL);
}

FilterResult FilterProcess::wait() {
    if (!started())
        return FILTER_NOT_RUN;
    closeInput();
    awaitExitUntilRunEnds();
    const ExitStatus status = process_.reap();
    if (status.how == ExitStatus::How::Unknown) {
        whyNotRun_ = describeError("it could not be waited for", status.number);
        return FILTER_NOT_RUN;
    }
    if (status.exitedWith(kShellNotFound) || status.exitedWith(kShellCannotExecute)) {
        whyNotRun_ = describeShellStatus(status.number);
        return FILTER_NOT_RUN;
    }
    if (delivery_ == Delivery::Failed)
        return FILTER_ERROR;
    return status.exitedWith(0) ? FILTER_DELETE : FILTER_KEEP;
}
