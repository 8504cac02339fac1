#include "filter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// Starts the filter: straight from its words when the shell would do nothing but run that one
// program with them, which saves a process start per message; otherwise, or when that program
// cannot be started (the shell then says why in its own words), through /bin/sh -c as popen does.
bool spawnFilter(const std::string& command, const posix_spawn_file_actions_t& actions,
                 const posix_spawnattr_t& attributes, pid_t& pid) {
    if (auto words = plainWords(command)) {
        std::vector<char*> argv;
        for (std::string& word : *words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0)
            return true;
    }
    char shell[] = "sh", dashC[] = "-c";
    std::string line = shellCommandLine(command);
    char* argv[] = {shell, dashC, line.data(), nullptr};
    return posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ) == 0;
}

} // namespace

FilterProcess::FilterProcess(const std::string& command) {
    int ends[2];
    // Close-on-exec: no filter may hold the input of another, or that one never sees its end.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    const int readEnd = moveAboveStandardStreams(ends[0]);
    const int writeEnd = moveAboveStandardStreams(ends[1]);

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
    const bool spawned = spawnFilter(command, actions, attributes, pid);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(readEnd);
    if (!spawned || (input_ = fdopen(writeEnd, "w")) == nullptr) {
        close(writeEnd);
        if (spawned)
            waitpid(pid, nullptr, 0);
        return;
    }
    // glibc ignores the size unless it is handed the buffer itself.
    buffer_ = std::make_unique<char[]>(kFilterInputBuffer);
    std::setvbuf(input_, buffer_.get(), _IOFBF, kFilterInputBuffer);
    pid_ = pid;
}

FilterProcess::FilterProcess(FilterProcess&& other) noexcept
    : input_(std::exchange(other.input_, nullptr)), buffer_(std::move(other.buffer_)),
      pid_(std::exchange(other.pid_, -1)), deliveryFailed_(other.deliveryFailed_) {}

FilterProcess::~FilterProcess() {
    if (started())
        wait();
}

bool FilterProcess::write(const char* data, size_t size) {
    return input_ != nullptr && std::fwrite(data, size, 1, input_) == 1;
}

void FilterProcess::closeInput() {
    if (input_ == nullptr)
        return;
    if (std::fclose(input_) != 0)
        deliveryFailed_ = true;
    input_ = nullptr;
}

FilterResult FilterProcess::wait() {
    if (!started())
        return FILTER_KEEP;
    closeInput();
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    const bool exitedZero = waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return exitedZero && !deliveryFailed_ ? FILTER_DELETE : FILTER_KEEP;
}

namespace {

// The whole terminating line of a multi-line reply (RFC 1939, section 3).
bool isTerminator(const char* line, size_t length) {
    return length == 3 && std::memcmp(line, ".\r\n", 3) == 0;
}

// Reads one piece of the reply into `response`. Returns false when the connection broke off, in
// which case it has been closed.
bool readPiece(Connection& conn, size_t& length, int verbose, std::string* echo) {
    if (getLine(response, respLen, conn, &length) == nullptr) {
        closeSocket(conn);
        return false;
    }
    if (verbose > 2) {
        if (echo != nullptr)
            echo->append("Received response: ").append(response);
        else
            std::printf("Received response: %s", response);
    }
    return true;
}

// Reads and drops the rest of a reply whose relay failed, so that none of it is taken for the
// reply to a later command. `atLineStart` tells whether the next piece begins a line.
Relay drainReply(Connection& conn, bool atLineStart, int verbose, std::string* echo) {
    size_t length = 0;
    while (readPiece(conn, length, verbose, echo)) {
        if (atLineStart && isTerminator(response, length))
            return Relay::WriteFailed;
        atLineStart = response[length - 1] == '\n';
    }
    return Relay::Lost;
}

} // namespace

Relay relayTop(Connection& conn, FilterProcess* filter, int verbose, std::string* echo) {
    size_t length = 0;
    if (!readPiece(conn, length, verbose, echo))
        return Relay::Lost;
    if (response[0] != '+')
        return Relay::Refused;

    // Only a piece that starts a line can be the terminator, so a continuation of a cut line that
    // happens to read ".\r\n" is passed on as data.
    bool atLineStart = true;
    do {
        if (atLineStart && isTerminator(response, length))
            return Relay::Complete;
        atLineStart = response[length - 1] == '\n';
        // A line is written up to its first NUL, as a C string; an empty item fails the write.
        if (filter == nullptr || !filter->write(response, std::strlen(response)))
            return drainReply(conn, atLineStart, verbose, echo);
    } while (readPiece(conn, length, verbose, echo));
    return Relay::Lost;
}

std::string topCommand(int msgNo, int bodyLines) {
    char command[48];
    std::snprintf(command, sizeof command, "TOP %d %d\r\n", msgNo, bodyLines);
    return command;
}

FilterResult checkFilter(const std::string& filterCmd, int bodyLines, Connection& conn, int msgNo,
                         int verbose) {
    std::fflush(stdout); // the filter shares standard output: keep our lines ahead of its own
    FilterProcess filter(filterCmd);
    if (!filter.started())
        return FILTER_ERROR;

    const std::string command = topCommand(msgNo, bodyLines);
    putLine(command, conn); // a failed send shows up as a missing reply below
    if (verbose > 1)
        std::printf("Sent command: %s", command.c_str());

    switch (relayTop(conn, &filter, verbose, nullptr)) {
    case Relay::Complete:
    case Relay::Lost:
        return filter.wait();
    case Relay::Refused:
    case Relay::WriteFailed:
        break;
    }
    filter.wait();
    return FILTER_ERROR;
}
