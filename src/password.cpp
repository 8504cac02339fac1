#include "password.h"

#include "socket.h"
#include "terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Owns one open descriptor and closes it on every path.
struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0)
            close(fd);
    }
};

// Room for the longest accepted line and its "\r\n": a first line that does not end within it is
// too long, whatever follows.
constexpr size_t kPasswordFileBuffer = kMaxPasswordFileLine + 2;

// Reads until the first line has come whole, the buffer is full or the file ends. Returns the
// number of bytes read, or -1. Stopping at the line end lets a pipe or a terminal give the
// password without being closed after it.
ssize_t readFirstLine(int fd, Secret& buffer) {
    size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        const char* const start = buffer.data() + filled;
        filled += static_cast<size_t>(n);
        if (std::memchr(start, '\n', static_cast<size_t>(n)) != nullptr)
            break;
    }
    return static_cast<ssize_t>(filled);
}

// Checks what kind of file `fd` is and who may touch it. The check is made on the open file, not
// on the path, so that the file cannot be swapped between the check and the read. A pipe or a
// character device (`<(pass show mail)`, /dev/stdin, a terminal) carries the password without
// storing it, so only its owner is checked; for a regular file also its mode.
bool isPrivateFile(int fd, const std::string& path, std::string& error) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    // As ssh refuses a key of another user: whoever owns the file may change the password in it.
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        error = "the password file " + path + " belongs to another user (uid " +
                std::to_string(status.st_uid) + "); use a file of your own";
        return false;
    }
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))
        return true;
    if (!S_ISREG(status.st_mode)) {
        error =
            "the password file " + path + " is not a regular file, a pipe or a character device";
        return false;
    }
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        error = "the password file " + path + " can be read or written by group or others (mode " +
                mode + "); make it private with: chmod 600 " + path;
        return false;
    }
    return true;
}

} // namespace

bool readPasswordFile(const std::string& path, Secret& password, std::string& error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before the check
    // below could refuse it. It changes nothing for a regular file.
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) {
        error = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!isPrivateFile(file.fd, path, error))
        return false;
    // A pipe is read as it is written: wait for the writer's line (O_NONBLOCK was for the open).
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }

    Secret buffer;
    buffer.resize(kPasswordFileBuffer);
    const ssize_t size = readFirstLine(file.fd, buffer);
    if (size < 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string_view line = buffer.view().substr(0, static_cast<size_t>(size));
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.size() > kMaxPasswordFileLine) {
        error = "the first line of the password file " + path + " is longer than " +
                std::to_string(kMaxPasswordFileLine) + " bytes: it cannot be a password";
        return false;
    }
    if (line.empty()) {
        error = "the password file " + path + " holds no password: its first line is empty";
        return false;
    }
    if (line.find('\0') != std::string_view::npos) {
        error = "the first line of the password file " + path + " holds a NUL byte";
        return false;
    }
    password.assign(line);
    return true;
}

bool readPasswordEnv(const std::string& name, Secret& password, std::string& error) {
    char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        error = "the environment variable " + name + " named by --password-env is not set";
        return false;
    }
    if (*value == '\0') {
        error = "the environment variable " + name + " named by --password-env is empty";
        return false;
    }
    // The process's environment block stays readable through /proc/PID/environ (by the same user,
    // and by root) for as long as the process lives: overwrite the value where it lies, then
    // remove the name, so that filter commands do not inherit it either.
    password = Secret::takeFrom(value);
    unsetenv(name.c_str());
    return true;
}

namespace {

// Both ends of a pipe, each closed on every path that has not handed it on.
struct Pipe {
    FileDescriptor read{-1};
    FileDescriptor write{-1};
    bool open() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        read.fd = ends[0];
        write.fd = ends[1];
        return true;
    }
};

// How often the command's end is looked for when the kernel gives no pidfd (before Linux 5.3):
// often enough that a helper that exits leaves no noticeable wait behind it.
constexpr int kExitCheckMilliseconds = 50;

// The password command's process, the leader of a process group of its own: waited for on every
// path, so that none is left a zombie, and the whole group killed on any path that has not seen
// the command end (a time limit, an error), so that none of it is left running.
class CommandProcess {
  public:
    CommandProcess() = default;
    CommandProcess(const CommandProcess&) = delete;
    CommandProcess& operator=(const CommandProcess&) = delete;
    ~CommandProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            waitFor(0);
        }
        if (pidfd_ >= 0)
            close(pidfd_);
    }

    // Takes the child just forked; opens a pidfd on it, when the kernel has them, to poll for
    // its end.
    void adopt(pid_t pid) {
        pid_ = pid;
        // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks extern "C", so its wrapper does
        // not link from C++.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    // The descriptor that becomes readable when the command ends; -1 without pidfds.
    int pidfd() const { return pidfd_; }

    // True once the command has ended; its status is then status().
    bool ended() {
        if (pid_ > 0)
            waitFor(WNOHANG);
        return pid_ <= 0;
    }

    int status() const { return status_; }

    // Kills the command's whole group and waits for the command.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        waitFor(0);
    }

  private:
    void waitFor(int flags) {
        int status = 0;
        pid_t done;
        do {
            done = waitpid(pid_, &status, flags);
        } while (done < 0 && errno == EINTR);
        if (done == 0)
            return; // still running
        status_ = done < 0 ? -1 : status;
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = -1; // what waitpid gave, or -1
};

// The piece that output past the kept part is read into and dropped from: one page per read is
// enough for bytes that are thrown away. It is a Secret too, since a helper may print the token
// again after its first line.
constexpr size_t kDropPiece = 4096;

// The output read so far: the kept first part and the piece the rest passes through, both wiped
// when it goes.
struct CommandOutput {
    CommandOutput() {
        bytes.resize(kMaxPasswordCommandLine + 2);
        drop.resize(kDropPiece);
    }
    Secret bytes;
    Secret drop;
    size_t kept = 0;  // the first bytes.size() bytes of the output
    size_t total = 0; // every byte read, the dropped ones included
};

// Reads what the pipe holds now into `output`: the first bytes.size() bytes kept, the rest up to
// kMaxPasswordCommandOutput dropped. Closes the pipe at its end, at an error, and past the bound
// (so that a helper that prints without end is stopped by SIGPIPE instead of holding us).
void readAvailable(FileDescriptor& pipe, CommandOutput& output) {
    while (pipe.fd >= 0) {
        if (output.total >= kMaxPasswordCommandOutput) {
            close(pipe.fd);
            pipe.fd = -1;
            break;
        }
        const bool keeping = output.kept < output.bytes.size();
        char* into = keeping ? output.bytes.data() + output.kept : output.drop.data();
        const size_t room = keeping ? output.bytes.size() - output.kept : output.drop.size();
        const ssize_t n = read(pipe.fd, into, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            close(pipe.fd);
            pipe.fd = -1;
            break;
        }
        if (keeping)
            output.kept += static_cast<size_t>(n);
        output.total += static_cast<size_t>(n);
    }
}

// Reads the command's output until the command itself has ended, then what the pipe still holds.
// Its end is what counts, not the pipe's: a process it left in the background may hold the pipe
// open for as long as it likes. False when `ends` came first.
bool readUntilEnded(CommandProcess& process, FileDescriptor& pipe, CommandOutput& output,
                    const Deadline& ends) {
    while (!process.ended()) {
        if (ends.hasPassed())
            return false;
        pollfd fds[2] = {{pipe.fd, POLLIN, 0}, {process.pidfd(), POLLIN, 0}};
        int wait = ends.remainingMilliseconds();
        if (process.pidfd() < 0 && (wait < 0 || wait > kExitCheckMilliseconds))
            wait = kExitCheckMilliseconds;
        if (poll(fds, 2, wait) < 0 && errno != EINTR)
            return false;
        if (fds[0].revents != 0)
            readAvailable(pipe, output);
    }
    readAvailable(pipe, output); // what it printed just before it exited
    return true;
}

std::string describeStatus(int status) {
    if (status == -1)
        return "could not be waited for";
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

} // namespace

int passwordCommandSeconds(int maxTimeSeconds) {
    return maxTimeSeconds > 0 ? maxTimeSeconds : kPasswordCommandSeconds;
}

bool readPasswordCommand(const std::string& command, int seconds, Secret& password,
                         std::string& error) {
    const Deadline ends = Deadline::after(seconds);
    const std::string named = "the password command \"" + command + "\"";
    Pipe output;
    if (!output.open()) {
        error = "cannot run " + named + ": " + std::strerror(errno);
        return false;
    }
    const TerminalLoan terminal;
    CommandProcess process;
    const pid_t pid = fork();
    if (pid < 0) {
        error = "cannot run " + named + ": " + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // A group of its own, so that all it starts can be killed with it when time runs out.
        setpgid(0, 0);
        terminal.lendTo(getpid());
        // The program ignores SIGPIPE; the command gets the default back, as a shell gives it.
        std::signal(SIGPIPE, SIG_DFL);
        if (dup2(output.write.fd, STDOUT_FILENO) < 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Also here, as a shell does: whichever of the two runs first, the group and the loan exist
    // before the command runs and before it could be killed.
    setpgid(pid, pid);
    terminal.lendTo(pid);
    process.adopt(pid);
    close(output.write.fd);
    output.write.fd = -1;
    // Our end only: the command's end is a description of its own and stays blocking.
    fcntl(output.read.fd, F_SETFL, fcntl(output.read.fd, F_GETFL) | O_NONBLOCK);

    CommandOutput buffer;
    if (!readUntilEnded(process, output.read, buffer, ends)) {
        process.kill();
        error = named + " did not end within " + std::to_string(seconds) +
                " seconds and was stopped (a helper that waits longer needs a longer "
                "--max-time); no password was taken from it";
        return false;
    }
    const int status = process.status();
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = named + " " + describeStatus(status) + "; no password was taken from it";
        return false;
    }
    std::string_view line = buffer.bytes.view().substr(0, buffer.kept);
    if (line.empty()) {
        error = named + " printed nothing: no password";
        return false;
    }
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.size() > kMaxPasswordCommandLine) {
        error = "the first line " + named + " printed is longer than " +
                std::to_string(kMaxPasswordCommandLine) + " bytes: it cannot be a password";
        return false;
    }
    if (line.empty()) {
        error = named + " printed an empty first line: no password";
        return false;
    }
    if (line.find('\0') != std::string_view::npos) {
        error = "the first line " + named + " printed holds a NUL byte";
        return false;
    }
    password.assign(line);
    return true;
}

// The forms for a caller that keeps the password in a string of its own.
namespace {

template <typename Read> bool readIntoString(std::string& password, Read read) {
    Secret taken;
    if (!read(taken))
        return false;
    password.assign(taken.view());
    return true;
}

} // namespace

bool readPasswordFile(const std::string& path, std::string& password, std::string& error) {
    return readIntoString(password,
                          [&](Secret& taken) { return readPasswordFile(path, taken, error); });
}

bool readPasswordEnv(const std::string& name, std::string& password, std::string& error) {
    return readIntoString(password,
                          [&](Secret& taken) { return readPasswordEnv(name, taken, error); });
}

bool readPasswordCommand(const std::string& command, int seconds, std::string& password,
                         std::string& error) {
    return readIntoString(password, [&](Secret& taken) {
        return readPasswordCommand(command, seconds, taken, error);
    });
}
