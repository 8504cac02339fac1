/*
 * Starts a program with fork and execve, with its three standard streams on pipes, and drives them
 * from one poll loop. Standard input is written in non-blocking chunks: first options.input, then
 * each of options.laterPieces once pieceGapMs has passed. Standard output and error are drained
 * into the result until both reach end of file. Past timeoutSeconds the child gets SIGKILL. The
 * child is then reaped, and its exit status or signal is recorded. runMailbroom prefixes the built
 * binary's path, and procStatusKilobytes reads /proc for a child that is still running.
 */
#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both ends are O_CLOEXEC, so the executed program keeps only the copies dup2 puts on descriptors
// 0, 1 and 2. When pipe2 fails, both ends stay -1.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};

void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

std::string mailbroomPath() {
    return MAILBROOM_BINARY;
}

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options,
                     const StartedHook& started) {
    // PATH is the only variable taken from the caller; every options.env entry is appended after
    // it.
    std::vector<std::string> envText;
    if (const char* path = std::getenv("PATH"))
        envText.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : options.env)
        envText.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, err;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in.read, 0);
        dup2(out.write, 1);
        dup2(err.write, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; 127 is the status a shell gives for a command it cannot
        // run.
        _exit(127);
    }
    // The parent drops the child's ends so that read sees end of file once the child exits. A
    // write end left open here would keep the loop waiting until the deadline.
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    if (started && pid > 0)
        started(pid);

    RunResult result;
    // Feed standard input without blocking, so that a program that never reads cannot stall us.
    fcntl(in.write, F_SETFL, O_NONBLOCK);
    std::string input = options.input; // what is being written now
    size_t fed = 0;
    size_t nextPiece = 0; // of options.laterPieces
    const auto gap = std::chrono::milliseconds(options.pieceGapMs);
    auto pieceDue = std::chrono::steady_clock::now() + gap;
    const auto piecesLeft = [&] { return in.write >= 0 && nextPiece < options.laterPieces.size(); };
    // With nothing to write and no hold, input is closed at once, so a program reading standard
    // input sees end of file immediately.
    if (input.empty() && !piecesLeft() && !options.holdInput)
        closeFd(in.write);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    while (out.read >= 0 || err.read >= 0) {
        const auto now = std::chrono::steady_clock::now();
        // A piece is taken only once the previous text is fully written and its gap has passed.
        // With pieceGapMs 50, the first piece is due 50 ms after start, and each later one 50 ms
        // after the previous one was taken.
        if (fed == input.size() && piecesLeft() && now >= pieceDue) {
            input = options.laterPieces[nextPiece++];
            fed = 0;
            pieceDue = now + gap;
        }
        // Input held open once all of it is written is no longer polled: it is always writable.
        const int feeding = fed < input.size() ? in.write : -1;
        pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {feeding, POLLOUT, 0}};
        const auto until =
            fed == input.size() && piecesLeft() ? std::min(deadline, pieceDue) : deadline;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // EINTR just goes round the loop again; any other poll error stops the capture.
        if (poll(fds, 3, static_cast<int>(std::max<long>(wait, 0))) < 0 && errno != EINTR)
            break;
        if (fds[2].revents != 0) {
            const ssize_t n = write(in.write, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            // Input closes on a write error, or once the last text is written and nothing holds it
            // open.
            if (n < 0 || (fed == input.size() && !piecesLeft() && !options.holdInput))
                closeFd(in.write);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            char chunk[65536];
            // A return of 0 (end of file) or an error closes that stream; the loop ends when both
            // are closed.
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(n));
            else
                closeFd(i == 0 ? out.read : err.read);
        }
    }
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);

    int status = 0;
    // Blocks until the child ends; after the SIGKILL above that is prompt.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

RunResult runMailbroom(const std::vector<std::string>& args, const RunOptions& options,
                       const StartedHook& started) {
    std::vector<std::string> all{mailbroomPath()};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, options, started);
}

long procStatusKilobytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    // rfind at position 0 is a starts-with test, and the prefix includes the colon. For "VmHWM:
    // 1234 kB", stol skips the spaces and stops at " kB", giving 1234.
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}
