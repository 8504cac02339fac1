#include "filter.h"

#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char* const filterResultNames[4] = {"keep", "delete", "error", "error"};

namespace {

// The buffer of the filter's input stream: as large as a pipe's capacity on Linux. A head up to
// this size then reaches the filter in one write when its input is closed, whole, even when the
// filter decides after its first lines and exits without reading on (grep -q does).
constexpr size_t kFilterInputBuffer = 65536;

// Shared by every relay: a 65000-byte line is too large for the stack, and lines are written to
// the filter straight from here, never copied.
char response[kResponseSize];

// Descriptors 0 to 2 are the standard streams; a pipe end that landed there (because the program
// was started with one of them closed) would be clobbered when the child's input is set up.
int moveAboveStandardStreams(int fd) {
    if (fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

} // namespace

namespace {

// Words that make the first word something other than an external command: the shell's reserved
// words and its builtins, which exec could not run or would run differently.
bool isShellWord(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "!",
        "{",
        "}",
        "if",
        "then",
        "else",
        "elif",
        "fi",
        "for",
        "while",
        "until",
        "do",
        "done",
        "case",
        "esac",
        "in",
        "time",
        "break",
        ":",
        ".",
        "continue",
        "eval",
        "exec",
        "exit",
        "export",
        "readonly",
        "return",
        "set",
        "shift",
        "times",
        "trap",
        "unset",
        "cd",
        "read",
        "alias",
        "unalias",
        "umask",
        "wait",
        "getopts",
        "command",
        "type",
        "hash",
        "jobs",
        "fg",
        "bg",
        "ulimit",
        "local",
        "function",
        "select",
        "source",
        "let",
        "declare",
        "typeset",
        "builtin",
        "[[",
        // Builtins whose program of the same name behaves differently (echo's escapes).
        "echo",
        "printf",
        "test",
        "[",
        "true",
        "false",
        "kill",
        "pwd",
    };
    for (const std::string_view shellWord : kWords)
        if (word == shellWord)
            return true;
    return false;
}

// True when `command` is one simple command, judged conservatively: outside quotes there is no
// character that joins, redirects, groups or substitutes, and its first word is a plain name.
bool isPlainSimpleCommand(std::string_view command) {
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == Quote::Single) {
            quote = c == '\'' ? Quote::None : quote;
        } else if (c == '\\') {
            ++i; // the next character is taken literally, inside double quotes too
        } else if (c == '`' || (c == '$' && i + 1 < command.size() && command[i + 1] == '(')) {
            return false;
        } else if (quote == Quote::Double) {
            quote = c == '"' ? Quote::None : quote;
        } else if (c == '\'' || c == '"') {
            quote = c == '\'' ? Quote::Single : Quote::Double;
        } else if (std::string_view(";&|<>(){}\n#").find(c) != std::string_view::npos) {
            return false;
        }
    }
    if (quote != Quote::None)
        return false;
    const size_t start = command.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return false;
    const size_t end = command.find_first_of(" \t", start);
    const std::string_view first = command.substr(start, end - start);
    const bool plainName =
        first.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789_-./+") == std::string_view::npos;
    return plainName && !isShellWord(first);
}

} // namespace

std::string shellCommandLine(const std::string& filterCmd) {
    return isPlainSimpleCommand(filterCmd) ? "exec " + filterCmd : filterCmd;
}

namespace {

// Characters that the shell treats specially outside quotes: they join, redirect, group,
// substitute, expand, glob or comment. A word holding one is left to the shell.
constexpr std::string_view kShellSpecial = ";&|<>(){}$`*?[~#!=\n\r";

// Reads a single-quoted part that starts after the quote at `i`; leaves `i` on the closing quote.
bool takeSingleQuoted(std::string_view command, size_t& i, std::string& word) {
    const size_t close = command.find('\'', i + 1);
    if (close == std::string_view::npos)
        return false;
    word.append(command.substr(i + 1, close - i - 1));
    i = close;
    return true;
}

// Reads a double-quoted part that starts after the quote at `i`; leaves `i` on the closing quote.
// One that would expand ($, `) is left to the shell.
bool takeDoubleQuoted(std::string_view command, size_t& i, std::string& word) {
    for (++i; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '"')
            return true;
        if (c == '$' || c == '`')
            return false;
        if (c == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
            word += command[++i]; // the only escapes inside double quotes
            continue;
        }
        if (c == '\\' && i + 1 < command.size() && command[i + 1] == '\n')
            return false; // a line continuation
        word += c;
    }
    return false;
}

} // namespace

std::optional<std::vector<std::string>> plainWords(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            if (!takeSingleQuoted(command, i, word))
                return std::nullopt;
        } else if (c == '"') {
            if (!takeDoubleQuoted(command, i, word))
                return std::nullopt;
        } else if (c == '\\') {
            if (i + 1 >= command.size() || command[i + 1] == '\n')
                return std::nullopt;
            word += command[++i];
        } else if (kShellSpecial.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    if (words.empty() || words.front().empty() || isShellWord(words.front()))
        return std::nullopt;
    return words;
}

namespace {

// The file that execvp would run for `name`: the first executable regular file named so in a
// PATH entry (an empty entry is the current folder), or `name` itself when it holds a slash.
// Empty when there is none.
std::string searchPath(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin"; // glibc's default
    size_t start = 0;
    for (;;) {
        const size_t colon = std::min(entries.find(':', start), entries.size());
        const std::string_view dir = entries.substr(start, colon - start);
        const std::string candidate =
            (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == entries.size())
            return {};
        start = colon + 1;
    }
}

// The program a plain filter command names, looked up once per run: the filter starts once per
// message, and a search in the child (posix_spawnp) costs a failed execve for every PATH entry
// before the program's.
const std::string& programPath(const std::string& name) {
    static std::string cachedName, cachedPath;
    if (cachedName != name || cachedName.empty()) {
        cachedName = name;
        cachedPath = searchPath(name);
    }
    return cachedPath;
}

// Starts the filter: straight from its words when the shell would do nothing but run that one
// program with them, which saves a process start per message; otherwise, or when that program
// cannot be started (the shell then says why in its own words, and exits with 126 or 127), through
// /bin/sh -c as popen does. Returns 0 or the error of the last spawn tried.
int spawnFilter(const std::string& command, const posix_spawn_file_actions_t& actions,
                const posix_spawnattr_t& attributes, pid_t& pid) {
    if (auto words = plainWords(command)) {
        std::vector<char*> argv;
        for (std::string& word : *words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string& program = programPath(words->front());
        if (!program.empty() &&
            posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0)
            return 0;
    }
    char shell[] = "sh", dashC[] = "-c";
    std::string line = shellCommandLine(command);
    char* argv[] = {shell, dashC, line.data(), nullptr};
    return posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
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
    int ends[2];
    // Close-on-exec: no filter may hold the input of another, or that one never sees its end.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        whyNotRun_ = describeError("no pipe for its input", errno);
        return;
    }
    const int readEnd = moveAboveStandardStreams(ends[0]);
    const int writeEnd = moveAboveStandardStreams(ends[1]);
    if (readEnd < 0 || writeEnd < 0) {
        whyNotRun_ = describeError("no pipe for its input", errno);
        for (const int end : {readEnd, writeEnd})
            if (end >= 0)
                close(end);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // This program ignores SIGPIPE (a filter may stop reading at any time); the filter gets the
    // default back, so that shell pipelines inside it behave as usual.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawnError = spawnFilter(command, actions, attributes, pid);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(readEnd);
    if (spawnError != 0) {
        close(writeEnd);
        whyNotRun_ = describeError("it could not be started", spawnError);
        return;
    }
    // Our end only (the filter's is a description of its own): a filter that stops reading
    // without exiting must not hold a write past the run's end.
    fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
    input_ = writeEnd;
    buffer_ = std::make_unique<char[]>(kFilterInputBuffer);
    pid_ = pid;
}

FilterProcess::FilterProcess(FilterProcess&& other) noexcept
    : input_(std::exchange(other.input_, -1)), buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)), pid_(std::exchange(other.pid_, -1)),
      delivery_(other.delivery_), whyNotRun_(std::move(other.whyNotRun_)),
      runEnds_(other.runEnds_) {}

FilterProcess::~FilterProcess() {
    if (started())
        wait();
}

// Hands the buffered bytes to the pipe. A filter that no longer reads has decided: what it did not
// take is dropped, and that is no failure.
bool FilterProcess::flush() {
    size_t done = 0;
    while (done < buffered_ && delivery_ == Delivery::Open) {
        const ssize_t n = ::write(input_, buffer_.get() + done, buffered_ - done);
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
    if (input_ < 0)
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
    if (input_ < 0)
        return;
    flush();
    close(input_);
    input_ = -1;
}

// Waits for room in the pipe, until the run's end at most. False when that came first.
bool FilterProcess::awaitRoom() const {
    pollfd room = {input_, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&room, 1, runEnds_.remainingMilliseconds());
    } while (ready < 0 && errno == EINTR);
    return ready != 0; // an error or a hang-up shows in the next write
}

// Waits for the filter to end, until the run's end at most, and kills it when that comes first:
// the run is over, and a filter that would not end must not hold it (nor, left behind, anything
// else). Without a pidfd (a kernel before 5.3) the wait is not bounded.
void FilterProcess::awaitExitUntilRunEnds() const {
    if (!runEnds_.isSet())
        return;
    // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks extern "C", so its wrapper does not
    // link from C++.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0)
        return;
    pollfd exited = {pidfd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&exited, 1, runEnds_.remainingMilliseconds());
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready == 0)
        kill(pid_, SIGKILL);
}

FilterResult FilterProcess::wait() {
    if (!started())
        return FILTER_NOT_RUN;
    closeInput();
    awaitExitUntilRunEnds();
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    if (waited < 0) {
        whyNotRun_ = describeError("it could not be waited for", errno);
        return FILTER_NOT_RUN;
    }
    if (WIFEXITED(status) &&
        (WEXITSTATUS(status) == kShellNotFound || WEXITSTATUS(status) == kShellCannotExecute)) {
        whyNotRun_ = describeShellStatus(WEXITSTATUS(status));
        return FILTER_NOT_RUN;
    }
    if (delivery_ == Delivery::Failed)
        return FILTER_ERROR;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FILTER_DELETE : FILTER_KEEP;
}

void reportFilterNotRun(FILE* errStream, const std::string& filterCmd, const std::string& why) {
    std::fflush(stdout); // what was said before this happened comes first in a shared pipe
    std::fprintf(errStream,
                 "Could not run the filter command %s: %s; no more messages are judged or "
                 "deleted\n",
                 filterCmd.c_str(), why.c_str());
}

namespace {

// The whole terminating line of a multi-line reply (RFC 1939, section 3).
bool isTerminator(const char* line, size_t length) {
    return length == 3 && std::memcmp(line, ".\r\n", 3) == 0;
}

// The reply as it is received: after the status line, a batch of whole lines at a time (two
// receives for all the lines that have arrived, instead of two per line), handed on one piece at
// a time. A batch never goes past the terminating line, so no byte of a later reply is taken.
struct Pieces {
    size_t at = 0, end = 0; // the part of `batch` not yet handed on
    bool batches = false;   // past a positive status line: whole lines may be taken at once
};

// Shared by every relay, like `response`.
char batch[kResponseSize];

// Reads one piece of the reply into `response`: a line, or a part of a line longer than respLen.
// Returns false when the connection broke off, in which case it has been closed.
bool readPiece(Connection& conn, Pieces& pieces, size_t& length, int verbose, std::string* echo) {
    if (pieces.at == pieces.end) {
        size_t got = 0;
        // The status line alone: a negative one is all there is of the reply.
        const char* received = pieces.batches ? getLines(batch, respLen, conn, &got, ".\r\n")
                                              : getLine(batch, respLen, conn, &got);
        if (received == nullptr) {
            closeSocket(conn);
            return false;
        }
        pieces.at = 0;
        pieces.end = got;
    }
    const char* start = batch + pieces.at;
    const size_t left = pieces.end - pieces.at;
    const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', left));
    length = lineFeed != nullptr ? static_cast<size_t>(lineFeed - start) + 1 : left;
    std::memcpy(response, start, length);
    response[length] = '\0';
    pieces.at += length;
    if (verbose > 2) {
        constexpr std::string_view kEcho = "Received response: ";
        const std::string shown = shownText(stdout, std::string_view(response, length));
        if (echo != nullptr) {
            echo->append(kEcho).append(shown);
        } else {
            std::fwrite(kEcho.data(), 1, kEcho.size(), stdout);
            std::fwrite(shown.data(), 1, shown.size(), stdout);
        }
    }
    return true;
}

bool endsLine(size_t length) {
    return response[length - 1] == '\n';
}

// Reads and drops the rest of a reply, so that none of it is taken for the reply to a later
// command: up to the terminating line of a multi-line reply, or (`toLineEnd`) only to the end of
// the line under way. `atLineStart` tells whether the next piece begins a line. Returns `ended`,
// or Relay::Lost when the connection broke off first.
Relay drainReply(Connection& conn, Pieces& pieces, bool atLineStart, bool toLineEnd, Relay ended,
                 int verbose, std::string* echo) {
    if (toLineEnd && atLineStart)
        return ended;
    size_t length = 0;
    while (readPiece(conn, pieces, length, verbose, echo)) {
        if (atLineStart && isTerminator(response, length))
            return ended;
        atLineStart = endsLine(length);
        if (toLineEnd && atLineStart)
            return ended;
    }
    return Relay::Lost;
}

} // namespace

Relay relayTop(Connection& conn, HeadSink* sink, int verbose, std::string* echo) {
    Pieces pieces;
    size_t length = 0;
    if (!readPiece(conn, pieces, length, verbose, echo))
        return Relay::Lost;
    // A negative reply is one line, which may be longer than a piece: its rest is read too.
    if (response[0] != '+')
        return drainReply(conn, pieces, endsLine(length), true, Relay::Refused, verbose, echo);

    // Only a piece that starts a line can be the terminator, so a continuation of a cut line that
    // happens to read ".\r\n" is passed on as data.
    bool atLineStart = true;
    do {
        if (atLineStart && isTerminator(response, length))
            return Relay::Complete;
        atLineStart = endsLine(length);
        // Once the positive status line has ended, the reply is lines up to its terminator.
        pieces.batches = pieces.batches || atLineStart;
        if (sink == nullptr || !sink->write(response, length))
            return drainReply(conn, pieces, atLineStart, false, Relay::WriteFailed, verbose, echo);
    } while (readPiece(conn, pieces, length, verbose, echo));
    return Relay::Lost;
}

std::string topCommand(int msgNo, int bodyLines) {
    char command[48];
    std::snprintf(command, sizeof command, "TOP %d %d\r\n", msgNo, bodyLines);
    return command;
}

RulesSink::RulesSink(const HeadRules& rules, Deadline runEnds)
    : judge_(rules, runEnds.isSet()
                        ? std::function<bool()>([runEnds] { return runEnds.hasPassed(); })
                        : std::function<bool()>()) {}

bool RulesSink::write(const char* data, size_t size) {
    if (!statusLineRead_) {
        const char* lineFeed = static_cast<const char*>(std::memchr(data, '\n', size));
        if (lineFeed == nullptr)
            return true; // a status line longer than one piece
        statusLineRead_ = true;
        size -= static_cast<size_t>(lineFeed + 1 - data);
        data = lineFeed + 1;
    }
    judge_.write(data, size);
    return !judge_.ranOutOfTime();
}

bool Selection::isLarge(int msgNo) const {
    return large != nullptr && large->contains(msgNo);
}
