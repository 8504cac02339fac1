#include "front/accounts/account_run.h"

#include "base/deadline.h"
#include "front/accounts/account_overlay.h"
#include "front/accounts/accounts.h"
#include "front/accounts/shard.h"
#include "front/cli/command_line.h"
#include "run/job_lock.h"
#include "run/job_run.h"
#include "run/oauth2_run.h"
#include "run/print_config.h"
#include "run/retry.h"
#include "run/run_report.h"
#include "system/password.h"
#include "system/secret.h"
#include "system/terminal.h"
#include "system/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The passwords the accounts take from environment variables, read by the run's first process
// before any account starts, as a single run reads its own: the variables' values are then wiped
// from its environment block (which stays readable through /proc/PID/environ for as long as the
// run lasts) and removed, and every account child is forked without them. Each variable is read
// once, so that accounts that name the same one all get it. The values are wiped when it goes.
// A worker wipes its copy of them all as it starts (forget) and is handed, over its channel, the
// password of the account it runs and no other: a filter of one account, or anything else that
// reads a worker's memory, finds no other account's password there.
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

    // What readPasswordEnv said of the variable `name` at the start: true, with the value in
    // `password`, or false with why in `error`. After forget(), `password` is what `handed` holds
    // (the value the worker was handed), the other two as they were.
    bool get(const std::string& name, Secret& password, std::string& error,
             const Secret* handed = nullptr) const {
        const auto found = taken_.find(name);
        if (found == taken_.end()) {
            error = "the environment variable " + name + " named by --password-env is not set";
            return false;
        }
        password.assign(handed != nullptr ? handed->view() : found->second.password.view());
        error = found->second.error;
        return found->second.read;
    }

    // The value of the variable `name` as read at the start, for handing to the worker that runs
    // an account naming it; empty when it was not read.
    Secret value(const std::string& name) const {
        const auto found = taken_.find(name);
        return found == taken_.end() ? Secret() : Secret(found->second.password.view());
    }

    // Wipes every value, keeping what was said of each (read or not, and why not): in a worker
    // just forked, whose copies of them are its own to wipe.
    void forget() {
        for (auto& [name, taken] : taken_)
            taken.password.clear();
    }

  private:
    struct Taken {
        bool read = false;
        Secret password;
        std::string error;
    };
    std::map<std::string, Taken> taken_;
};

// How long an account's worker, still running when the run's bound has passed, is given to end by
// itself (its own limit is what was left of the bound, so it is ending then, saying why) before it
// is sent SIGTERM: one that hangs where no limit reaches must not hold the run past its bound for
// longer than this.
constexpr int kAccountsRunGraceSeconds = 5;

// The run of accounts as a whole: its bound (--run-max-time), counted from its start.
struct AccountsRun {
    explicit AccountsRun(int bound)
        : seconds(bound), ends(Deadline::after(bound)),
          stops(bound > 0 ? Deadline::after(bound + kAccountsRunGraceSeconds) : Deadline()) {}
    int seconds;    // --run-max-time; 0: none
    Deadline ends;  // when the bound passes: no account starts after it
    Deadline stops; // when the workers still running are stopped
};

// The line an account that did not start, or was ended, at the run's bound says.
std::string runBoundLine(const char* program, const AccountsRun& run, const char* what) {
    return std::string(program) + ": " + what + ": the run of accounts is limited to " +
           std::to_string(run.seconds) + " seconds (--run-max-time)";
}

// `account` with its --max-time no longer than what is left of the run's bound, in whole seconds
// (rounded down, so that it ends by the bound); nullopt when less than a second is left, too
// little to start in.
std::optional<Account> withinRun(const Account& account, const AccountsRun& run) {
    if (!run.ends.isSet())
        return account;
    constexpr int kMillisecondsPerSecond = 1000;
    const int left = run.ends.remainingMilliseconds() / kMillisecondsPerSecond;
    if (left < 1)
        return std::nullopt;
    Account bounded = account;
    if (bounded.options.maxTimeSeconds == 0 || left < bounded.options.maxTimeSeconds) {
        bounded.options.maxTimeSeconds = left;
        bounded.options.accountsRunSeconds = run.seconds;
    }
    return bounded;
}

// One account, exactly as the command line runs one mailbox, its --max-time cut to what is left of
// the run's bound; a password from the environment is the one read at the start (in a worker:
// `handed`, what it was handed for this account). With account.retries, a run that ends with "try
// again later" is run again (runWithRetries), each retry said on standard error after `prefix`
// (the account's name where nothing else puts it there). An account that would start after the
// run's bound does not: it says so (and with --report=json gives its run object, with the
// outcome "not-started") and ends with kExitConnection, as a run out of time does.
int runAccount(const char* program, const Account& unbounded,
               const EnvironmentPasswords& environment, const AccountsRun& accountsRun,
               const std::string& prefix, const Secret* handed = nullptr) {
    const std::optional<Account> bounded = withinRun(unbounded, accountsRun);
    if (!bounded) {
        if (unbounded.options.report == ReportFormat::Json) {
            const RunReport report(unbounded, -1, unbounded.name);
            std::printf("%s\n", report
                                    .runObject({std::nullopt, kExitConnection},
                                               UnreportedEnd{kNotStartedOutcome, 0})
                                    .c_str());
        }
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s\n", prefix.c_str(),
                     runBoundLine(program, accountsRun, "not started").c_str());
        return kExitConnection;
    }
    const Account& account = *bounded;
    const auto fetch = [&](Secret& password, std::string& error) {
        if (account.passwordSource == PasswordSource::Environment)
            return environment.get(account.passwordFrom, password, error, handed);
        return readJobPassword(account, password, error);
    };
    return runJobWithRetries(program, account, fetch, account.name, prefix);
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

// The outcome word of the run object that an account's worker could not write: the account did
// not start (the run's bound, or no process), its worker was stopped at the bound, or it crashed;
// null when the worker wrote its own.
const char* unreportedOutcome(const PieceEnd& end) {
    if (end.late || end.startError != 0)
        return kNotStartedOutcome;
    if (end.stopped)
        return kStoppedOutcome;
    return end.crashed ? kCrashedOutcome : nullptr;
}

// The line on standard error of an account that its worker could not end as it would itself: why
// it did not start or did not finish. Empty for one that ended as it said.
std::string unreportedLine(const char* program, const AccountsRun& run, const PieceEnd& end) {
    if (end.startError != 0)
        return std::string(program) + ": cannot start a process: " + std::strerror(end.startError) +
               "\n";
    if (end.late)
        return runBoundLine(program, run, "not started") + "\n";
    if (end.stopped)
        return runBoundLine(program, run, "stopped") + "; what it did is not known\n";
    if (!end.crashed)
        return "";
    const std::string how = end.signal != 0 ? "killed by signal " + std::to_string(end.signal) +
                                                  " (" + strsignal(end.signal) + ")"
                                            : "failed";
    return std::string(program) + ": the account's worker crashed: " + how +
           "; what it did is not known (exit status " + std::to_string(kPieceFailed) + ")\n";
}

// Prints an account's output as it came, ending it with a line end.
void printWhole(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', stream);
    std::fflush(stream);
}

// Runs every account in a worker process, up to `parallel` at once, and prints each one's output
// whole in the file's order as soon as it and every account before it have ended. Accounts of one
// mailbox (as its lock names it) run one after another, the later one after the earlier has
// ended, so that the second does not find the first holding the lock. Each worker is handed the
// password from the environment of the account it runs and forgets the others. After an ending
// signal no more accounts start; those running are ended by it, what they said is still printed,
// and nullopt is returned.
std::optional<std::vector<int>>
runSeveral(const char* program, const std::vector<Account>& accounts, const CommandLine& line,
           EnvironmentPasswords& environment, const AccountsRun& accountsRun) {
    const auto run = [&](size_t index, const Secret& handed) {
        // printAccount names it
        return runAccount(program, accounts[index], environment, accountsRun, "", &handed);
    };
    const auto printAccount = [&](size_t index, PieceEnd& end) {
        const Account& account = accounts[index];
        const char* unreported = unreportedOutcome(end);
        end.errors += unreportedLine(program, accountsRun, end);
        if (end.late)
            end.status = kExitConnection; // as an account that finds the bound passed says
        // A report's JSON Lines stay JSON: each run object names its account, after the objects
        // of its messages. One whose worker could not write it gets one all the same.
        if (account.options.report == ReportFormat::Json) {
            printWhole(stdout, end.output);
            if (unreported != nullptr) {
                const RunReport report(account, -1, account.name);
                printWhole(stdout, report.runObject({std::nullopt, end.status},
                                                    UnreportedEnd{unreported, end.seconds}));
            }
        } else {
            printPrefixed(stdout, account.name, end.output);
        }
        printPrefixed(stderr, account.name, end.errors);
    };
    WorkerPlan plan;
    for (const Account& account : accounts)
        plan.exclusive.push_back(account.address ? mailboxName(account) : account.name);
    plan.handOver = [&](size_t index) {
        const Account& account = accounts[index];
        return account.passwordSource == PasswordSource::Environment
                   ? environment.value(account.passwordFrom)
                   : Secret();
    };
    plan.forget = [&] { environment.forget(); };
    plan.until = accountsRun.ends;
    plan.stopAt = accountsRun.stops;
    return runInWorkers(accounts.size(), line.parallel, run, printAccount, plan);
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
    // From the very start, so that everything the run does counts: reading the file, the jitter.
    const AccountsRun accountsRun(line.runMaxTimeSeconds);
    if (positionals != 0) {
        std::fprintf(stderr,
                     "%s: with --account or --all-accounts the server, user and password come "
                     "from the accounts file: leave the arguments out (see --help)\n",
                     program);
        return kExitUsage;
    }
    if (line.runMaxTimeSeconds > 0 && line.jitterSeconds >= line.runMaxTimeSeconds) {
        std::fprintf(stderr,
                     "%s: --jitter=%d would leave no time of --run-max-time=%d, against which it "
                     "counts: make it shorter (see --help)\n",
                     program, line.jitterSeconds, line.runMaxTimeSeconds);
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
    if (line.oauth2Login) {
        // A person logs in to one account at a time: the page or the code is theirs to answer.
        if (accounts.size() != 1 || line.allAccounts || shard) {
            std::fprintf(stderr, "%s: --oauth2-login authorizes one account: give one --account\n",
                         program);
            return kExitUsage;
        }
        return runOAuth2Login(program, accounts.front());
    }
    if (accounts.empty())
        return kExitSuccess; // the shard holds none of the chosen accounts
    sleepJitter(line.jitterSeconds);
    EnvironmentPasswords environment(accounts);
    // One account named by --account runs as the command line runs a mailbox. A shard or
    // --all-accounts names its lines even when it holds one account: a pod's log must say whose
    // they are.
    if (accounts.size() == 1 && !line.allAccounts && !shard) {
        Account& only = accounts.front();
        only.options.onTerminal = isatty(STDERR_FILENO) == 1 && !only.options.quiet;
        only.options.progress = only.options.onTerminal && line.verbose == 0;
        return runAccount(program, only, environment, accountsRun, "[" + only.name + "] ");
    }
    const std::optional<std::vector<int>> ran =
        runSeveral(program, accounts, line, environment, accountsRun);
    if (!ran)
        return kPieceFailed; // ended by a signal, which was raised again
    const std::vector<int>& statuses = *ran;
    const int highest = *std::max_element(statuses.begin(), statuses.end());
    if (line.allAccounts && highest != kExitSuccess)
        for (size_t i = 0; i < accounts.size(); ++i)
            std::fprintf(stderr, "%s: exit status %d\n", accounts[i].name.c_str(), statuses[i]);
    return highest;
}
