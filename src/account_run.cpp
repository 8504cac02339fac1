#include "account_run.h"

#include "accounts.h"
#include "captured_run.h"
#include "match.h"
#include "password.h"
#include "socket.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The exit status a child reports when it could not run the account at all; also the status of
// a child that was killed, so that the run as a whole says something went wrong.
constexpr int kChildFailed = 255;

// The signals that end a run of several accounts. Each is passed on to every running child, so
// that `kill` of a cron job stops its mailboxes too instead of leaving them to run on unseen (a
// terminal's Ctrl-C reaches the whole process group anyway, and a second one does no harm).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The last ending signal that arrived; 0: none. A signal handler can only leave a note.
volatile sig_atomic_t endingSignal = 0;

extern "C" void noteEndingSignal(int signal) {
    endingSignal = signal;
}

// While it lives, the ending signals are blocked except inside waitMask() (ppoll takes them there,
// so none slips in between a check and the wait) and only noted. A signal the program was started
// with ignored (nohup's SIGHUP) stays ignored. Undone when it goes: what was there before is put
// back, and a noted signal is raised again, so that the run ends as that signal says (128 + its
// number to the shell) once the children have been waited for and their output printed.
class SignalForwarding {
  public:
    SignalForwarding() {
        endingSignal = 0;
        sigset_t block;
        sigemptyset(&block);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction noting = {};
            noting.sa_handler = noteEndingSignal;
            sigemptyset(&noting.sa_mask);
            sigaction(kEndingSignals[i], nullptr, &before_[i]);
            if (before_[i].sa_handler == SIG_IGN)
                continue;
            sigaction(kEndingSignals[i], &noting, nullptr);
            sigaddset(&block, kEndingSignals[i]);
        }
        sigprocmask(SIG_BLOCK, &block, &maskBefore_);
        waitMask_ = maskBefore_;
        for (int signal : kEndingSignals)
            sigdelset(&waitMask_, signal);
    }
    ~SignalForwarding() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &before_[i], nullptr);
        sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
        if (const int signal = endingSignal; signal != 0)
            raise(signal);
    }
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;

    // The mask to wait under: the ending signals let through.
    const sigset_t* waitMask() const { return &waitMask_; }

    // In a child just forked: the signals as the program found them, so that the account's run
    // ends at a signal the way a single run does (nothing sent after it, so nothing deleted).
    void undoInChild() const {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &before_[i], nullptr);
        sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
    }

  private:
    struct sigaction before_[std::size(kEndingSignals)] = {};
    sigset_t maskBefore_ = {};
    sigset_t waitMask_ = {};
};

bool readPassword(const Account& account, std::string& password, std::string& error) {
    switch (account.passwordSource) {
    case PasswordSource::File:
        return readPasswordFile(account.passwordFrom, password, error);
    case PasswordSource::Environment:
        return readPasswordEnv(account.passwordFrom, password, error);
    case PasswordSource::Command:
        return readPasswordCommand(account.passwordFrom,
                                   passwordCommandSeconds(account.options.maxTimeSeconds), password,
                                   error);
    case PasswordSource::Argument:
        break;
    }
    error = "no password source";
    return false;
}

// One account, exactly as the command line runs one mailbox.
int runOne(const char* program, const Account& account, int verbose) {
    std::string password, error;
    // The rules were checked with the file; compiled here, in the process that runs them.
    std::optional<HeadRules> rules;
    SessionOptions options = account.options;
    if (!account.matches.empty()) {
        rules = HeadRules::compile(account.matches, account.ignoreCase, error);
        if (!rules) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return kExitUsage;
        }
        options.headRules = &*rules;
    }
    if (!readPassword(account, password, error)) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return kExitUsage;
    }
    const SessionOutcome outcome =
        pop3session(account.server, account.user, password, verbose, account.mode == Mode::Delete,
                    stderr, account.bodyLines, account.filterCmd, options);
    explicit_bzero(password.data(), password.size());
    return exitStatusFor(outcome);
}

// The accounts chosen, in the file's order, each completed by the command line.
bool chooseAccounts(const char* program, const CommandLine& line, std::vector<Account>& chosen) {
    std::string error;
    const std::optional<std::string> path =
        line.configPath ? line.configPath : defaultAccountsPath();
    if (!path) {
        std::fprintf(stderr, "%s: no accounts file: give --config=FILE, or set HOME\n", program);
        return false;
    }
    auto accounts = readAccountsFile(*path, error);
    if (!accounts) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return false;
    }
    for (const std::string& name : line.accounts)
        if (std::none_of(accounts->begin(), accounts->end(),
                         [&](const Account& a) { return a.name == name; })) {
            std::fprintf(stderr, "%s: no account %s in %s\n", program, name.c_str(), path->c_str());
            return false;
        }
    for (Account& account : *accounts) {
        const bool wanted = line.allAccounts ||
                            std::find(line.accounts.begin(), line.accounts.end(), account.name) !=
                                line.accounts.end();
        if (!wanted)
            continue;
        if (!completeAccount(account, line, error)) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return false;
        }
        chosen.push_back(std::move(account));
    }
    return true;
}

// A descriptor closed when the value goes.
class Pipe {
  public:
    Pipe() = default;
    ~Pipe() { reset(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int fd = -1;
    void reset() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// One account running in a child: its two pipes and what came through them.
struct Child {
    pid_t pid = -1;
    Pipe out, err;
    CapturedOutput outText, errText;
    std::optional<int> status; // set once the pipes ended and the child was waited for
    ~Child() {
        if (pid > 0 && !status) {
            kill(pid, SIGTERM);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// Starts `account` in a child whose standard output and standard error are pipes to `child`.
bool start(const char* program, const Account& account, int verbose,
           const SignalForwarding& signals, Child& child) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    child.out.fd = out[0];
    Pipe outWriter;
    outWriter.fd = out[1];
    if (pipe2(err, O_CLOEXEC) != 0)
        return false;
    child.err.fd = err[0];
    Pipe errWriter;
    errWriter.fd = err[1];
    std::fflush(stdout); // what is buffered must not go out twice
    std::fflush(stderr);
    child.pid = fork();
    if (child.pid < 0)
        return false;
    if (child.pid == 0) {
        signals.undoInChild();
        if (dup2(outWriter.fd, STDOUT_FILENO) < 0 || dup2(errWriter.fd, STDERR_FILENO) < 0)
            _exit(kChildFailed);
        const int status = runOne(program, account, verbose);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    return true;
}

void drain(Pipe& pipe, CapturedOutput& text) {
    char chunk[4096];
    const ssize_t n = read(pipe.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0)
        pipe.reset();
    else
        text.append(std::string_view(chunk, static_cast<size_t>(n)));
}

// Reads whatever the running children wrote; waits for those whose pipes have ended. An ending
// signal that arrives meanwhile is passed on to every child still running.
void collect(std::vector<Child>& children, const SignalForwarding& signals) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Pipe*, CapturedOutput*>> targets;
    for (Child& child : children)
        for (auto [pipe, text] :
             {std::pair{&child.out, &child.outText}, {&child.err, &child.errText}})
            if (pipe->fd >= 0) {
                fds.push_back({pipe->fd, POLLIN, 0});
                targets.emplace_back(pipe, text);
            }
    if (!fds.empty() && ppoll(fds.data(), fds.size(), nullptr, signals.waitMask()) > 0)
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                drain(*targets[i].first, *targets[i].second);
    if (const int signal = endingSignal; signal != 0)
        for (const Child& child : children)
            if (child.pid > 0 && !child.status)
                kill(child.pid, signal);
    for (Child& child : children) {
        if (child.pid <= 0 || child.status || child.out.fd >= 0 || child.err.fd >= 0)
            continue;
        int wstatus = 0;
        while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        child.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kChildFailed;
    }
}

// Writes `text` to `stream`, "[NAME] " before each line.
void printPrefixed(FILE* stream, const std::string& name, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fprintf(stream, "[%s] ", name.c_str());
        std::fwrite(text.data() + start, 1, end - start, stream);
        if (text[end - 1] != '\n')
            std::fputc('\n', stream);
        start = end;
    }
    std::fflush(stream);
}

// Runs every account in a child, up to `parallel` at once, and prints each one's output whole in
// the file's order as soon as it and every account before it have ended. After an ending signal
// no more accounts start; those running are ended by it and what they said is still printed.
std::vector<int> runSeveral(const char* program, const std::vector<Account>& accounts,
                            const CommandLine& line, const SignalForwarding& signals) {
    std::vector<Child> children(accounts.size());
    std::vector<int> statuses(accounts.size(), kChildFailed);
    size_t started = 0, printed = 0;
    while (printed < (endingSignal != 0 ? started : accounts.size())) {
        const auto running = std::count_if(children.begin(), children.begin() + started,
                                           [](const Child& c) { return c.pid > 0 && !c.status; });
        if (started < accounts.size() && running < line.parallel && endingSignal == 0) {
            if (!start(program, accounts[started], line.verbose, signals, children[started])) {
                children[started].status = kChildFailed;
                children[started].errText.append(
                    std::string(program) + ": cannot start a process: " + std::strerror(errno) +
                    "\n");
            }
            ++started;
            continue;
        }
        while (printed < started && children[printed].status) {
            Child& child = children[printed];
            printPrefixed(stdout, accounts[printed].name, child.outText.text());
            printPrefixed(stderr, accounts[printed].name, child.errText.text());
            statuses[printed] = *child.status;
            ++printed;
        }
        if (printed < started)
            collect(children, signals);
    }
    return statuses;
}

} // namespace

int runAccounts(const char* program, const CommandLine& line, int positionals) {
    if (positionals != 0) {
        std::fprintf(stderr,
                     "%s: with --account or --all-accounts the server, user and password come "
                     "from the accounts file: leave the arguments out\n",
                     program);
        return kExitUsage;
    }
    std::vector<Account> accounts;
    if (!chooseAccounts(program, line, accounts))
        return kExitUsage;
    if (accounts.size() == 1) {
        Account& only = accounts.front();
        only.options.progress =
            isatty(STDERR_FILENO) == 1 && line.verbose == 0 && !only.options.quiet;
        return runOne(program, only, line.verbose);
    }
    const SignalForwarding signals;
    const std::vector<int> statuses = runSeveral(program, accounts, line, signals);
    if (endingSignal != 0)
        return kChildFailed; // the signal is raised again as `signals` goes
    const int highest = *std::max_element(statuses.begin(), statuses.end());
    if (line.allAccounts && highest != kExitSuccess)
        for (size_t i = 0; i < accounts.size(); ++i)
            std::fprintf(stderr, "%s: exit status %d\n", accounts[i].name.c_str(), statuses[i]);
    return highest;
}
