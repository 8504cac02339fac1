#include "system/subprocess.h"

#include "base/deadline.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ExitStatus ExitStatus::fromWait(int wstatus) {
    if (WIFSIGNALED(wstatus))
        return {How::Killed, WTERMSIG(wstatus)};
    return {How::Exited, WEXITSTATUS(wstatus)};
}

std::string ExitStatus::describe() const {
    switch (how) {
    case How::Exited:
        return "exited with status " + std::to_string(number);
    case How::Killed:
        return "was killed by signal " + std::to_string(number);
    case How::Unknown:
        break;
    }
    return "could not be waited for";
}

namespace {

// Counted by adopt(): one process's own count, which a forked child starts from its parent's.
unsigned long startedSoFar = 0;

// The posix_spawn settings for `options`, released on every path.
class SpawnSettings {
  public:
    explicit SpawnSettings(const StartOptions& options) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        const int streams[] = {options.input, options.output, options.errors};
        for (int target = 0; target < 3; ++target)
            if (streams[target] >= 0)
                posix_spawn_file_actions_adddup2(&actions_, streams[target], target);
        short flags = 0;
        if (options.defaultPipeSignal) {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            posix_spawnattr_setsigdefault(&attributes_, &pipeSignal);
            flags |= POSIX_SPAWN_SETSIGDEF;
        }
        if (options.ownGroup) {
            posix_spawnattr_setpgroup(&attributes_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// In a forked child: its group and streams as `options` say. False when a stream could not be
// placed.
bool setUpChild(const StartOptions& options) {
    if (options.ownGroup)
        setpgid(0, 0);
    if (options.defaultPipeSignal)
        std::signal(SIGPIPE, SIG_DFL);
    const int streams[] = {options.input, options.output, options.errors};
    for (int target = 0; target < 3; ++target)
        if (streams[target] >= 0 && dup2(streams[target], target) < 0)
            return false;
    return true;
}

} // namespace

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ownGroup_(other.ownGroup_), endSignal_(other.endSignal_),
      pidfdTried_(other.pidfdTried_), pidfd_(std::move(other.pidfd_)), status_(other.status_) {}

Subprocess::~Subprocess() {
    if (!active())
        return;
    if (endSignal_ != 0)
        signalChild(endSignal_);
    if (ownGroup_) {
        // The child's end first, its zombie kept: then the group is still its own to kill.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        ::kill(-pid_, SIGKILL);
    }
    reap();
}

void Subprocess::adopt(pid_t pid, const StartOptions& options) {
    ++startedSoFar;
    pid_ = pid;
    ownGroup_ = options.ownGroup;
    endSignal_ = options.endSignal;
    status_ = {};
}

int Subprocess::spawn(const char* path, char* const argv[], const StartOptions& options) {
    const SpawnSettings settings(options);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, path, settings.actions(), settings.attributes(), argv, environ);
    if (error == 0)
        adopt(pid, options);
    return error;
}

int Subprocess::fork(const StartOptions& options, const std::function<int()>& body) {
    std::fflush(stdout); // what is buffered must not go out twice
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        if (!setUpChild(options))
            _exit(options.setupFailedStatus);
        int status = options.setupFailedStatus;
        try {
            status = body();
        } catch (...) {
            // The copy must never unwind into its parent's code (it would go on running the
            // parent's loop): a body that throws ends the child as one that could not start.
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    // Also here, as a shell does: whichever of the two runs first, the group exists before the
    // child runs and before this process could need to kill it.
    if (options.ownGroup)
        setpgid(pid, pid);
    adopt(pid, options);
    return 0;
}

int Subprocess::pidfd() {
    if (!pidfdTried_ && active()) {
        pidfdTried_ = true;
        // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks extern "C", so its wrapper does
        // not link from C++.
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    }
    return pidfd_.get();
}

bool Subprocess::hasEnded() {
    if (!active())
        return true;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

Subprocess::Wake Subprocess::awaitEnd(const Deadline& ends, pollfd* also) {
    for (;;) {
        if (hasEnded())
            return Wake::Ended;
        if (ends.hasPassed())
            return Wake::TimedOut;
        pollfd fds[2] = {also != nullptr ? pollfd{also->fd, also->events, 0} : pollfd{-1, 0, 0},
                         {pidfd(), POLLIN, 0}};
        int wait = ends.remainingMilliseconds();
        if (fds[1].fd < 0 && (wait < 0 || wait > kExitCheckMilliseconds))
            wait = kExitCheckMilliseconds;
        if (poll(fds, 2, wait) < 0 && errno != EINTR)
            return Wake::TimedOut;
        if (also != nullptr && (also->revents = fds[0].revents) != 0)
            return Wake::Ready;
    }
}

void Subprocess::signal(int signal) const {
    if (active())
        ::kill(ownGroup_ ? -pid_ : pid_, signal);
}

void Subprocess::signalChild(int signal) const {
    if (active())
        ::kill(pid_, signal);
}

ExitStatus Subprocess::reap() {
    if (!active())
        return status_;
    int wstatus = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &wstatus, 0);
    } while (done < 0 && errno == EINTR);
    status_ =
        done < 0 ? ExitStatus{ExitStatus::How::Unknown, errno} : ExitStatus::fromWait(wstatus);
    pid_ = -1;
    pidfd_.reset();
    return status_;
}

unsigned long processesStarted() {
    return startedSoFar;
}

bool setNonBlocking(const Descriptor& end) {
    const int flags = fcntl(end.get(), F_GETFL);
    return flags >= 0 && fcntl(end.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

void readPipe(Descriptor& pipe, size_t most, const std::function<std::span<char>()>& room,
              const std::function<void(size_t)>& took) {
    while (pipe.isOpen() && most > 0) {
        const std::span<char> into = room();
        const ssize_t n = read(pipe.get(), into.data(), std::min(into.size(), most));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            pipe.reset();
            return;
        }
        took(static_cast<size_t>(n));
        most -= static_cast<size_t>(n);
    }
}

namespace {

// One read's worth of bytes that need no wiping.
constexpr size_t kReadPiece = 4096;

} // namespace

void readPipe(Descriptor& pipe, size_t most, const std::function<void(std::string_view)>& take) {
    char piece[kReadPiece];
    readPipe(
        pipe, most, [&] { return std::span<char>(piece); },
        [&](size_t n) { take(std::string_view(piece, n)); });
}
