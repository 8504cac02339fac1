#include "captured_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A descriptor closed when the value goes.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A child process, waited for when the value goes if nobody waited before.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { wait(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The child's wait status; -1 when there is no child to wait for.
    int wait() {
        int status = -1;
        if (pid_ > 0)
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
};

// The exit status of a child that could not run the session at all.
constexpr int kChildFailed = 255;

void readAll(int fd, CapturedOutput& output) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        output.append(std::string_view(chunk, static_cast<size_t>(n)));
    }
}

} // namespace

void CapturedOutput::append(std::string_view data) {
    const size_t toHead = std::min(data.size(), kCapturedHead - head_.size());
    head_.append(data.substr(0, toHead));
    tail_.append(data.substr(toHead));
    if (tail_.size() > 2 * kCapturedTail) // trimmed now and then, not at every read
        trimTail();
}

std::string CapturedOutput::text() {
    trimTail();
    if (omitted_ == 0)
        return head_ + tail_;
    return head_ + "\n[... " + std::to_string(omitted_) + " bytes left out ...]\n" + tail_;
}

void CapturedOutput::trimTail() {
    if (tail_.size() <= kCapturedTail)
        return;
    omitted_ += tail_.size() - kCapturedTail;
    tail_.erase(0, tail_.size() - kCapturedTail);
}

CapturedRun runInChild(const std::function<int()>& body) {
    CapturedRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return run;
    Descriptor reader(fds[0]), writer(fds[1]);
    std::fflush(stdout); // what is buffered must not go out twice
    const pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        if (dup2(writer.get(), STDOUT_FILENO) < 0)
            _exit(kChildFailed);
        const int status = body();
        std::fflush(stdout);
        _exit(status);
    }
    ChildProcess child(pid);
    writer.reset(); // the pipe ends when the child's copy goes
    CapturedOutput output;
    readAll(reader.get(), output);
    run.output = output.text();
    const int status = child.wait();
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != kChildFailed)
        run.exitStatus = WEXITSTATUS(status);
    return run;
}
