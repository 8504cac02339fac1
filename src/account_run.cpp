#include "account_run.h"

#include "account_overlay.h"
#include "accounts.h"
#include "captured_run.h"
#include "command_line.h"
#include "descriptor.h"
#include "job_run.h"
#include "password.h"
#include "print_config.h"
#include "retry.h"
#include "secret.h"
#include "shard.h"
#include "socket.h"
#include "subprocess.h"
#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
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

// SIGCHLD only has to interrupt the wait for output (ppoll), so that an account whose process
// has ended is collected even while what it left running holds its pipes open.
extern "C" void noteChildEnded(int) {}

// While it lives, the ending signals and SIGCHLD are blocked except inside waitMask() (ppoll takes
// them there, so none slips in between a check and the wait) and only noted. A signal the program
// was started with ignored (nohup's SIGHUP) stays ignored. Undone when it goes: what was there
// before is put back, and a noted signal is raised again, so that the run ends as that signal says
// (128 + its number to the shell) once the children have been waited for and their output printed.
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
        struct sigaction childEnded = {};
        childEnded.sa_handler = noteChildEnded;
        childEnded.sa_flags = SA_NOCLDSTOP;
        sigemptyset(&childEnded.sa_mask);
        sigaction(SIGCHLD, &childEnded, &childBefore_);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &maskBefore_);
        waitMask_ = maskBefore_;
        for (int signal : kEndingSignals)
            sigdelset(&waitMask_, signal);
        sigdelset(&waitMask_, SIGCHLD);
    }
    ~SignalForwarding() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &before_[i], nullptr);
        sigaction(SIGCHLD, &childBefore_, nullptr);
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
        sigaction(SIGCHLD, &childBefore_, nullptr);
        sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
    }

  private:
    struct sigaction before_[std::size(kEndingSignals)] = {};
    struct sigaction childBefore_ = {};
    sigset_t maskBefore_ = {};
    sigset_t waitMask_ = {};
};

// The passwords the accounts take from environment variables, read by the run's first process
// before any account starts, as a single run reads its own: the variables' values are then wiped
// from its environment block (which stays readable through /proc/PID/environ for as long as the
// run lasts) and removed, and every account child is forked without them. Each variable is read
// once, so that accounts that name the same one all get it. The values are wiped when it goes.
class EnvironmentPasswords {
  public:
    explicit EnvironmentPasswords(const std::vector<Account>& accounts) {
        for (const Account& account : accounts)
            if (account.passwordSource == PasswordSource::Environment &&
                !taken_.contains(account.passwordFrom)) {
                Taken& taken = taken_[account.passwordFrom];
                taken.read = readPasswordEnv(account.passwordFrom, taken.password, taken.error);
            }
    }
    EnvironmentPasswords(const EnvironmentPasswords&) = delete;
    EnvironmentPasswords& operator=(const EnvironmentPasswords&) = delete;

    // What readPasswordEnv said of the variable `name` at the start.
    bool get(const std::string& name, Secret& password, std::string& error) const {
        const auto found = taken_.find(name);
        if (found == taken_.end()) {
            error = "the environment variable " + name + " named by --password-env is not set";
            return false;
        }
        password.assign(found->second.password.view());
        error = found->second.error;
        return found->second.read;
    }

  private:
    struct Taken {
        bool read = false;
        Secret password;
        std::string error;
    };
    std::map<std::string, Taken> taken_;
};

// One account, exactly as the command line runs one mailbox; a password from the environment
// is the one read at the start. With account.retries, a run that ends with "try again later" is
// run again (runWithRetries), each retry said on standard error after `prefix` (the account's
// name where nothing else puts it there).
int runOne(const char* program, const Account& account, const EnvironmentPasswords& environment,
           const std::string& prefix) {
    const auto fetch = [&](Secret& password, std::string& error) {
        if (account.passwordSource == PasswordSource::Environment)
            return environment.get(account.passwordFrom, password, error);
        return readJobPassword(account, password, error);
    };
    const auto run = [&](int maxTimeSeconds) {
        if (maxTimeSeconds == account.options.maxTimeSeconds)
            return runJob(program, account, fetch, account.name);
        Account again = account;
        again.options.maxTimeSeconds = maxTimeSeconds;
        return runJob(program, again, fetch, account.name);
    };
    const auto say = [&](const std::string& line) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
        std::fflush(stderr);
    };
    return runWithRetries(account.retries, account.options.maxTimeSeconds, run, say);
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
            // The name of the shared table is no account's, whatever the file holds.
            const char* why = name == kDefaultsTable
                                  ? " ([defaults] holds the settings every account takes)"
                                  : "";
            std::fprintf(stderr, "%s: no account %s in %s%s\n", program, name.c_str(),
                         path->c_str(), why);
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

// One account running in a child, the leader of a process group of its own (its filters and
// password command are in it too): its two pipes and what came through them. A child let go
// while it runs is sent SIGTERM, and what it leaves in its group is killed once it has ended.
struct Child {
    Descriptor out, err;
    CapturedOutput outText, errText;
    std::optional<int> status; // set once the child has ended and what it left was killed
    Subprocess process;        // last, so that it is ended before its pipes close

    bool running() const { return process.active() && !status; }
};

// The read end of an output pipe, made non-blocking: what a child has written is taken without
// waiting for the rest, and a pipe held open by what the account left running never stalls us.
bool takeReadEnd(Descriptor end, Descriptor& into) {
    into = std::move(end);
    return setNonBlocking(into);
}

// Starts `account` in a child whose standard output and standard error are pipes to `child`.
bool start(const char* program, const Account& account, const SignalForwarding& signals,
           const EnvironmentPasswords& environment, Child& child) {
    std::optional<PipeEnds> out = openPipe();
    if (!out || !takeReadEnd(std::move(out->read), child.out))
        return false;
    std::optional<PipeEnds> err = openPipe();
    if (!err || !takeReadEnd(std::move(err->read), child.err))
        return false;
    StartOptions options;
    options.output = out->write.get();
    options.errors = err->write.get();
    // Its own group, so that what it leaves running (a filter's background job) can be killed
    // with it when it has ended.
    options.ownGroup = true;
    options.endSignal = SIGTERM;
    options.setupFailedStatus = kChildFailed;
    const int error = child.process.fork(options, [&] {
        signals.undoInChild();
        return runOne(program, account, environment, ""); // the parent names the account
    });
    return error == 0; // errno says why not, for the caller's message
}

// The most of one read of an account's output: one page per wake-up of the wait, so that a child
// that writes without pause does not keep the others waiting.
constexpr size_t kAccountReadPiece = 4096;

// Reads one piece of what `pipe` holds into `text`; closes it at its end.
void drain(Descriptor& pipe, CapturedOutput& text) {
    readPipe(pipe, kAccountReadPiece, [&](std::string_view piece) { text.append(piece); });
}

// Reads the bytes `pipe` holds at this moment into `text`, and closes it. Only those: a process
// that escaped the account's group (a password command's background job) may go on writing
// for ever, and the account must still end.
void drainWhatIsThere(Descriptor& pipe, CapturedOutput& text) {
    int there = 0;
    if (pipe.isOpen() && ioctl(pipe.get(), FIONREAD, &there) == 0 && there > 0)
        readPipe(pipe, static_cast<size_t>(there),
                 [&](std::string_view piece) { text.append(piece); });
    pipe.reset();
}

// Collects `child` when its process has ended: what it left running in its group is killed,
// what it and they wrote until then is kept, and its pipes are closed without waiting for their
// end (a process it left behind may hold them for as long as it likes).
void collectIfEnded(Child& child) {
    // The ended child stays a zombie until reaped, so that its number, which is its group's,
    // cannot go to another process before the group has been killed.
    if (!child.process.hasEnded())
        return;
    child.process.signal(SIGKILL);
    const ExitStatus status = child.process.reap();
    drainWhatIsThere(child.out, child.outText);
    drainWhatIsThere(child.err, child.errText);
    child.status = status.how == ExitStatus::How::Exited ? status.number : kChildFailed;
}

// Reads whatever the running children wrote, and collects those whose processes have ended. An
// ending signal that arrives meanwhile is passed on to every child still running.
void collect(std::vector<Child>& children, const SignalForwarding& signals) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Descriptor*, CapturedOutput*>> targets;
    for (Child& child : children)
        for (auto [pipe, text] :
             {std::pair{&child.out, &child.outText}, {&child.err, &child.errText}})
            if (pipe->isOpen()) {
                fds.push_back({pipe->get(), POLLIN, 0});
                targets.emplace_back(pipe, text);
            }
    // SIGCHLD ends the wait when a child ends, whether or not its pipes have.
    if (ppoll(fds.data(), fds.size(), nullptr, signals.waitMask()) > 0)
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                drain(*targets[i].first, *targets[i].second);
    if (const int signal = endingSignal; signal != 0)
        for (const Child& child : children)
            if (child.running())
                child.process.signalChild(signal);
    for (Child& child : children)
        if (child.running())
            collectIfEnded(child);
}

// Writes `text` to `stream`, "[NAME] " before each line. On a terminal its control characters
// are shown as escapes, as a single run shows server text: the children write to pipes, so their
// output comes here as the server sent it. `text` is untrusted.
void printPrefixed(FILE* stream, const std::string& name, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fprintf(stream, "[%s] ", name.c_str());
        const std::string line =
            shownText(stream, std::string_view(text).substr(start, end - start));
        std::fwrite(line.data(), 1, line.size(), stream);
        if (text[end - 1] != '\n')
            std::fputc('\n', stream);
        start = end;
    }
    std::fflush(stream);
}

// Prints an account's output as it came, ending it with a line end.
void printWhole(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', stream);
    std::fflush(stream);
}

// Runs every account in a child, up to `parallel` at once, and prints each one's output whole in
// the file's order as soon as it and every account before it have ended. After an ending signal
// no more accounts start; those running are ended by it and what they said is still printed.
std::vector<int> runSeveral(const char* program, const std::vector<Account>& accounts,
                            const CommandLine& line, const SignalForwarding& signals,
                            const EnvironmentPasswords& environment) {
    std::vector<Child> children(accounts.size());
    std::vector<int> statuses(accounts.size(), kChildFailed);
    size_t started = 0, printed = 0;
    while (printed < (endingSignal != 0 ? started : accounts.size())) {
        const auto running = std::count_if(children.begin(), children.begin() + started,
                                           [](const Child& c) { return c.running(); });
        if (started < accounts.size() && running < line.parallel && endingSignal == 0) {
            if (!start(program, accounts[started], signals, environment, children[started])) {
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
            // A report's JSON Lines stay JSON: each run object names its account, after the
            // objects of its messages.
            if (accounts[printed].options.report == ReportFormat::Json)
                printWhole(stdout, child.outText.text());
            else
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

// The shard this run takes, "auto/N" read from JOB_COMPLETION_INDEX; nullopt, said on standard
// error, when that variable does not name one of the N.
std::optional<Shard> resolveShard(const char* program, Shard shard) {
    if (!shard.fromEnvironment)
        return shard;
    const char* value = std::getenv("JOB_COMPLETION_INDEX");
    const std::optional<int> index = shardIndexFrom(value, shard.count);
    if (!index) {
        const std::string why =
            value == nullptr ? "is not set"
                             : "is not a number from 0 to " + std::to_string(shard.count - 1);
        std::fprintf(stderr,
                     "%s: --shard=auto/%d takes the shard from JOB_COMPLETION_INDEX, which %s\n",
                     program, shard.count, why.c_str());
        return std::nullopt;
    }
    shard.index = *index;
    return shard;
}

// Keeps the accounts of `shard`, in their order.
void keepShard(const Shard& shard, std::vector<Account>& accounts) {
    std::erase_if(accounts, [&](const Account& account) {
        return shardOf(account.name, shard.count) != shard.index;
    });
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
    std::optional<Shard> shard = line.shard;
    if (shard && !(shard = resolveShard(program, *shard)))
        return kExitUsage;
    std::vector<Account> accounts;
    if (!chooseAccounts(program, line, accounts))
        return kExitUsage;
    if (shard)
        keepShard(*shard, accounts);
    if (line.printConfig) {
        // Before any password is read: nothing is taken from the environment, no command runs.
        for (size_t i = 0; i < accounts.size(); ++i) {
            if (i > 0)
                std::fputs("\n", stdout);
            printConfig(stdout, accounts[i], accounts[i].origins, accounts[i].name);
        }
        return kExitSuccess;
    }
    if (accounts.empty())
        return kExitSuccess; // the shard holds none of the chosen accounts
    sleepJitter(line.jitterSeconds);
    const EnvironmentPasswords environment(accounts);
    if (accounts.size() == 1) {
        Account& only = accounts.front();
        only.options.progress =
            isatty(STDERR_FILENO) == 1 && line.verbose == 0 && !only.options.quiet;
        return runOne(program, only, environment, "[" + only.name + "] ");
    }
    const SignalForwarding signals;
    const std::vector<int> statuses = runSeveral(program, accounts, line, signals, environment);
    if (endingSignal != 0)
        return kChildFailed; // the signal is raised again as `signals` goes
    const int highest = *std::max_element(statuses.begin(), statuses.end());
    if (line.allAccounts && highest != kExitSuccess)
        for (size_t i = 0; i < accounts.size(); ++i)
            std::fprintf(stderr, "%s: exit status %d\n", accounts[i].name.c_str(), statuses[i]);
    return highest;
}
