#include "system/password.h"

#include "base/deadline.h"
#include "system/descriptor.h"
#include "system/private_file.h"
#include "system/subprocess.h"
#include "system/terminal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

} // namespace

bool readPasswordFile(const std::string& path, Secret& password, std::string& error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before the check
    // below could refuse it. It changes nothing for a regular file.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        error = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!isPrivateFile(file.get(), "the password file", path, PrivateFileKinds::RegularOrStream,
                       error))
        return false;
    // A pipe is read as it is written: wait for the writer's line (O_NONBLOCK was for the open).
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }

    Secret buffer;
    buffer.resize(kPasswordFileBuffer);
    const ssize_t size = readFirstLine(file.get(), buffer);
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
void readAvailable(Descriptor& pipe, CommandOutput& output) {
    readPipe(
        pipe, kMaxPasswordCommandOutput - std::min(output.total, kMaxPasswordCommandOutput),
        [&] {
            return output.kept < output.bytes.size()
                       ? std::span<char>(output.bytes.data() + output.kept,
                                         output.bytes.size() - output.kept)
                       : std::span<char>(output.drop.data(), output.drop.size());
        },
        [&](size_t n) {
            if (output.kept < output.bytes.size())
                output.kept += n;
            output.total += n;
        });
    if (output.total >= kMaxPasswordCommandOutput)
        pipe.reset();
}

// Reads the command's output until the command itself has ended, then what the pipe still holds.
// Its end is what counts, not the pipe's: a process it left in the background may hold the pipe
// open for as long as it likes. False when `ends` came first.
bool readUntilEnded(Subprocess& process, Descriptor& pipe, CommandOutput& output,
                    const Deadline& ends) {
    for (;;) {
        pollfd readable = {pipe.get(), POLLIN, 0};
        switch (process.awaitEnd(ends, &readable)) {
        case Subprocess::Wake::Ready:
            readAvailable(pipe, output);
            continue;
        case Subprocess::Wake::Ended:
            readAvailable(pipe, output); // what it printed just before it exited
            return true;
        case Subprocess::Wake::TimedOut:
            return false;
        }
    }
}

} // namespace

int passwordCommandSeconds(int maxTimeSeconds) {
    return maxTimeSeconds > 0 ? maxTimeSeconds : kPasswordCommandSeconds;
}

bool readPasswordCommand(const std::string& command, int seconds, Secret& password,
                         std::string& error) {
    const Deadline ends = Deadline::after(seconds);
    const std::string named = "the password command \"" + command + "\"";
    std::optional<PipeEnds> output = openPipe();
    if (!output) {
        error = "cannot run " + named + ": " + std::strerror(errno);
        return false;
    }
    const TerminalLoan terminal;
    Subprocess process;
    StartOptions options;
    options.output = output->write.get();
    // A group of its own, so that all it starts can be killed with it when time runs out, and on
    // any path that has not seen it end.
    options.ownGroup = true;
    options.endSignal = SIGKILL;
    // The program ignores SIGPIPE; the command gets the default back, as a shell gives it.
    options.defaultPipeSignal = true;
    const int startError = process.fork(options, [&] {
        terminal.lendTo(getpid());
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    if (startError != 0) {
        error = "cannot run " + named + ": " + std::strerror(startError);
        return false;
    }
    // Also here, as a shell does: whichever of the two runs first, the loan exists before the
    // command runs.
    terminal.lendTo(process.pid());
    output->write.reset();
    setNonBlocking(output->read);

    CommandOutput buffer;
    if (!readUntilEnded(process, output->read, buffer, ends)) {
        process.signal(SIGKILL);
        process.reap();
        error = named + " did not end within " + std::to_string(seconds) +
                " seconds and was stopped (a helper that waits longer needs a longer "
                "--max-time); no password was taken from it";
        return false;
    }
    const ExitStatus status = process.reap();
    if (!status.exitedWith(0)) {
        error = named + " " + status.describe() + "; no password was taken from it";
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

namespace {

// Writes all of `text` to `fd`; a prompt that cannot be shown is no reason to stop (the person
// may still know what is asked), so failures are let go.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// How a typed line ended.
enum class Typed { Line, EndOfInput, TooLong, Interrupted, Failed };

// Reads one line from the terminal into `buffer`, its line end included; `filled` gets its size.
Typed readTypedLine(int terminal, const QuietTerminal& quiet, Secret& buffer, size_t& filled) {
    filled = 0;
    while (filled < buffer.size()) {
        if (!quiet.waitForInput())
            return Typed::Interrupted;
        const ssize_t n = read(terminal, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return Typed::Failed;
        // Ctrl-D on an empty line reads nothing; after some characters it hands them over
        // without a line end, and a second one ends the line.
        if (n == 0)
            return filled == 0 ? Typed::EndOfInput : Typed::Line;
        const char* const start = buffer.data() + filled;
        filled += static_cast<size_t>(n);
        if (std::memchr(start, '\n', static_cast<size_t>(n)) != nullptr)
            return Typed::Line;
    }
    return Typed::TooLong;
}

} // namespace

bool askPassword(std::string_view prompt, Secret& password, std::string& error) {
    const Descriptor terminal(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.isOpen()) {
        error = std::string("cannot open the terminal to ask for the password: ") +
                std::strerror(errno);
        return false;
    }
    Secret buffer;
    buffer.resize(kMaxTypedPasswordLine + 1);
    size_t filled = 0;
    Typed typed = Typed::Failed;
    int readError = 0;
    {
        const QuietTerminal quiet(terminal.get());
        if (!quiet.ready()) {
            error = "cannot turn off the terminal's echo to ask for the password";
            return false;
        }
        writeAll(terminal.get(), prompt);
        typed = readTypedLine(terminal.get(), quiet, buffer, filled);
        readError = errno; // before putting the terminal back can change it
        // No line end was typed, so none was echoed: the next line starts on a line of its own.
        if (typed != Typed::Line || filled == 0 || buffer.data()[filled - 1] != '\n')
            writeAll(terminal.get(), "\n");
    } // the echo is back here, and a noted Ctrl-C ends the program
    std::string_view line = buffer.view().substr(0, filled);
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    switch (typed) {
    case Typed::Line:
        break;
    case Typed::EndOfInput:
        error = "no password was typed (end of input): nothing was sent";
        return false;
    case Typed::TooLong:
        error = "the password typed is longer than " + std::to_string(kMaxTypedPasswordLine) +
                " bytes: nothing was sent";
        return false;
    case Typed::Interrupted:
        error = "the password prompt was interrupted: nothing was sent";
        return false;
    case Typed::Failed:
        error =
            std::string("cannot read the password from the terminal: ") + std::strerror(readError);
        return false;
    }
    if (line.empty()) {
        error = "no password was typed (an empty line): nothing was sent";
        return false;
    }
    if (line.find('\0') != std::string_view::npos) {
        error = "the password typed holds a NUL byte: nothing was sent";
        return false;
    }
    password.assign(line);
    return true;
}
