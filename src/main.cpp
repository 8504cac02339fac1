#include "main.h"

#include "account_run.h"
#include "accounts.h"
#include "cgi.h"
#include "match.h"
#include "nearest.h"
#include "numbers.h"
#include "password.h"
#include "sasl.h"
#include "secret.h"
#include "socket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Every long option, and whether it takes a value ("--name=value" or "--name value"). A new
// option needs a row here as well as its branch in readLongOption.
constexpr LongOption kLongOptions[] = {
    {"--no-pipelining", false},
    {"--jobs", true},
    {"--timeout", true},
    {"--max-time", true},
    {"--password-file", true},
    {"--password-env", true},
    {"--password-command", true},
    {"--starttls", false},
    {"--auth", true},
    {"--help", false},
    {"--version", false},
    {"--quiet", false},
    {"--match", true},
    {"--ignore-case", false},
    {"--larger-than", true},
    {"--config", true},
    {"--account", true},
    {"--all-accounts", false},
    {"--parallel", true},
};

} // namespace

std::span<const LongOption> longOptions() {
    return kLongOptions;
}

const LongOption* findLongOption(std::string_view option) {
    const std::string_view name = option.substr(0, option.find('='));
    for (const LongOption& known : kLongOptions)
        if (known.name == name)
            return &known;
    return nullptr;
}

std::optional<std::string_view> nearestLongOption(std::string_view typed) {
    std::vector<std::string_view> names;
    for (const LongOption& known : kLongOptions)
        names.push_back(known.name);
    return nearestWord(typed, names);
}

namespace {

// The options that name a password source, what each needs, and the source.
struct PasswordOption {
    std::string_view name;
    const char* needs;
    PasswordSource source;
};
constexpr PasswordOption kPasswordOptions[] = {
    {"--password-file", " needs the name of a file", PasswordSource::File},
    {"--password-env", " needs the name of an environment variable", PasswordSource::Environment},
    {"--password-command", " needs a command", PasswordSource::Command},
};

const PasswordOption* findPasswordOption(std::string_view name) {
    for (const PasswordOption& option : kPasswordOptions)
        if (option.name == name)
            return &option;
    return nullptr;
}

// Notes where the password is to come from instead of the password argument. One source only:
// with two the user could not tell which password was sent.
void readPasswordOption(const PasswordOption& option, std::string_view value, CommandLine& line) {
    if (line.passwordSource != PasswordSource::Argument) {
        line.error = "give only one --password-file, --password-env or --password-command";
    } else if (value.empty()) {
        line.error = std::string(option.name) + option.needs;
    } else {
        line.passwordSource = option.source;
        line.passwordFrom = value;
    }
}

// Says what is wrong with a long option that none of readLongOption's branches took: a known
// name with a value it takes none of, or an unknown name, with the nearest known one when there
// is one close enough to be a typo.
std::string whyNotTaken(std::string_view option, std::string_view name) {
    if (const LongOption* known = findLongOption(name))
        return std::string(name) + (known->takesValue ? " needs a value" : " takes no value");
    std::string error = "unknown option " + std::string(option);
    if (const auto nearest = nearestLongOption(name))
        error += " (did you mean " + std::string(*nearest) + "?)";
    return error;
}

// Reads one long option, "--name" or "--name=value"; sets `line.error` when it is unknown or its
// value is bad.
void readLongOption(std::string_view option, CommandLine& line) {
    const size_t equals = option.find('=');
    const std::string_view name = option.substr(0, equals);
    const std::optional<std::string_view> value =
        equals == std::string_view::npos ? std::nullopt : std::optional(option.substr(equals + 1));
    line.given.emplace_back(name);
    if (name == "--no-pipelining" && !value) {
        line.options.pipelining = false;
    } else if (name == "--jobs" && value) {
        const auto jobs = parseStrictNumber(*value, 1, kMaxJobs);
        if (!jobs)
            line.error = "--jobs needs a number from 1 to " + std::to_string(kMaxJobs);
        else
            line.options.jobs = static_cast<int>(*jobs);
    } else if ((name == "--timeout" || name == "--max-time") && value) {
        const auto seconds = parseStrictNumber(*value, 0, kMaxTimeoutSeconds);
        if (!seconds)
            line.error = std::string(name) + " needs a number of seconds from 0 (no limit) to " +
                         std::to_string(kMaxTimeoutSeconds);
        else
            (name == "--timeout" ? line.options.timeoutSeconds : line.options.maxTimeSeconds) =
                static_cast<int>(*seconds);
    } else if (const PasswordOption* source = findPasswordOption(name); source && value) {
        readPasswordOption(*source, *value, line);
    } else if (name == "--starttls" && !value) {
        line.options.starttls = true;
    } else if (name == "--auth" && value) {
        const auto mechanism = parseSaslMechanism(*value);
        if (!mechanism)
            line.error = "--auth needs one of user, plain, xoauth2, oauthbearer";
        else
            line.options.auth = *mechanism;
    } else if (name == "--quiet" && !value) {
        line.options.quiet = true;
    } else if (name == "--match" && value) {
        // An empty expression matches every head: a typo that would empty the mailbox.
        if (value->empty())
            line.error = "--match needs an expression";
        else
            line.matches.emplace_back(*value);
    } else if (name == "--ignore-case" && !value) {
        line.ignoreCase = true;
    } else if (name == "--larger-than" && value) {
        line.options.largerThan = parseSize(*value);
        if (!line.options.largerThan)
            line.error = "--larger-than needs a size: bytes, or a number with k, M or G";
    } else if (name == "--config" && value && !value->empty()) {
        line.configPath = *value;
    } else if (name == "--account" && value && !value->empty()) {
        line.accounts.emplace_back(*value);
    } else if (name == "--all-accounts" && !value) {
        line.allAccounts = true;
    } else if (name == "--parallel" && value) {
        const auto parallel = parseStrictNumber(*value, 1, kMaxParallel);
        if (!parallel)
            line.error = "--parallel needs a number from 1 to " + std::to_string(kMaxParallel);
        else
            line.parallel = static_cast<int>(*parallel);
    } else if (name == "--help" && !value) {
        line.help = true;
    } else if (name == "--version" && !value) {
        line.version = true;
    } else {
        line.error = whyNotTaken(option, name);
    }
}

} // namespace

namespace {

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void setError(CommandLine& line, std::string error) {
    if (line.error.empty())
        line.error = std::move(error);
}

// The checks that need the whole line: an empty filter command and an option that came too late.
void checkWholeLine(int argc, const char* const* argv, CommandLine& line) {
    // Each would silence what the other asks to see.
    if (line.options.quiet && line.verbose > 0)
        setError(line, "--quiet and -v ask for opposite things: give one of them");
    // "-e$UNSET" gives an empty command, which would run nothing and judge every message alike.
    if (line.filterCmd && isBlank(*line.filterCmd))
        setError(line, "the filter command given with -e is empty");
    // An option after the password would be dropped without a word: "--timeout=60" there would
    // leave the run with no time limit. The password itself may begin with "-".
    const int positionals = line.passwordSource == PasswordSource::Argument ? 3 : 2;
    for (int i = line.firstPositional + positionals; i < argc; ++i)
        if (argv[i][0] == '-')
            setError(line, std::string(argv[i]) +
                               " comes after the password: options go before the server argument");
}

// Refuses the rule options that do not go together, and names the rules for the walk's heading
// line, as they were given.
void checkRuleOptions(CommandLine& line) {
    if (!line.error.empty())
        return;
    if (line.filterCmd && (!line.matches.empty() || line.options.largerThan)) {
        line.error = "-e cannot be combined with --match or --larger-than";
        return;
    }
    if (line.ignoreCase && line.matches.empty()) {
        line.error = "--ignore-case needs --match";
        return;
    }
    std::string text;
    for (const std::string& expression : line.matches)
        text += "--match=" + expression + " ";
    if (line.ignoreCase)
        text += "--ignore-case ";
    if (line.options.largerThan)
        text += "--larger-than=" + std::to_string(*line.options.largerThan) + " ";
    if (!text.empty())
        text.pop_back();
    line.options.rulesText = text;
}

} // namespace

std::optional<long> parseSize(std::string_view text) {
    long unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K':
            unit = 1L << 10;
            break;
        case 'm':
        case 'M':
            unit = 1L << 20;
            break;
        case 'g':
        case 'G':
            unit = 1L << 30;
            break;
        }
        if (unit != 1)
            text.remove_suffix(1);
    }
    const auto number = parseStrictNumber(text, 0, LONG_MAX / unit);
    if (!number)
        return std::nullopt;
    return *number * unit;
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        const char* flag = argv[index];
        if (flag[1] == '-' && flag[2] != '\0') {
            // "--timeout 60" as getopt_long takes it: the next argument is the value, whatever
            // it holds, so that it never becomes the server.
            // A Secret: it may hold a password command.
            Secret option{std::string_view(flag)};
            const LongOption* known = findLongOption(option.view());
            const bool hasValue = option.view().find('=') != std::string_view::npos;
            if (known != nullptr && known->takesValue && !hasValue && index + 1 < argc) {
                option.append("=");
                option.append(argv[++index]);
            }
            if (line.error.empty())
                readLongOption(option.view(), line);
            continue;
        }
        switch (flag[1]) {
        case 'v':
            ++line.verbose;
            break;
        case 's':
            line.mode = Mode::Status;
            break;
        case 'd':
            // "-dry-run" must not be read as "-d": that typo would empty the whole mailbox.
            if (flag[2] != '\0')
                setError(line, "unknown flag " + std::string(flag) + ": -d takes nothing after it");
            else
                line.mode = Mode::Delete;
            break;
        case 't':
            line.bodyLines = parseLeadingInt(flag + 2);
            line.bodyLinesGiven = true;
            break;
        case 'e':
            line.filterCmd = flag + 2;
            break;
        case '\0': // a lone "-"
        case '-':  // a lone "--": it does not end the flags
            break;
        default:
            // Skipping a letter that means something elsewhere would run what nobody asked
            // for: "-n" is a dry run to users of make and rsync, so "-d -n" would empty the
            // mailbox.
            setError(line, "unknown flag " + std::string(flag) +
                               ": the flags are -v, -s, -d, -tN and -ePROG (see --help)");
            break;
        }
    }
    line.firstPositional = index;
    checkWholeLine(argc, argv, line);
    checkRuleOptions(line);
    return line;
}

namespace {

void writeUsage(FILE* stream, const char* programName) {
    std::fprintf(stream, "usage: %s [<flags>] server username password\n", programName);
    std::fprintf(stream, "where <flags> can be one or more of the following:\n");
    std::fprintf(stream, "-v\tBe more verbose\n");
    std::fprintf(stream, "-s\tGet status, rather than delete messages\n");
    std::fprintf(stream, "-tN\tCheck N lines of body, in addition to header\n");
    std::fprintf(stream, "-ePROG\tRun PROGram to delete which messages to delete\n");
}

// What --help adds to the usage text. The manual page, doc/mailbroom.1, says it all at length.
constexpr const char* kHelpMore =
    "-d\tDelete messages: every one, or those PROG or the rules below select\n"
    "Any other flag letter is refused with exit status 1: none is a dry run (-s is the\n"
    "nearest: it only counts)\n"
    "\n"
    "Long options, given among the flags; a value follows \"=\" or a blank:\n"
    "--password-file=FILE  Read the password from the first line of FILE, which must\n"
    "                      be private (chmod 600), and leave the password argument out\n"
    "--password-env=NAME   Take the password from the environment variable NAME and\n"
    "                      leave the password argument out\n"
    "--password-command=CMD\n"
    "                      Run CMD with /bin/sh -c and take the first line it prints\n"
    "                      as the password (or access token); leave the password\n"
    "                      argument out. CMD may take --max-time, or 60 s without\n"
    "                      it: a helper that waits for a browser login needs more\n"
    "--starttls            Ask for TLS with STLS before logging in on a plain port\n"
    "                      (110); without it offered, end with exit status 2\n"
    "--auth=MECH           Log in with user (USER and PASS, the default), plain,\n"
    "                      xoauth2 or oauthbearer; for the last two the password is\n"
    "                      an OAuth 2.0 access token\n"
    "--timeout=SECONDS     Wait at most SECONDS for any one lookup, connect, send or\n"
    "                      whole reply line (default 300; 0: no limit); when the time\n"
    "                      runs out, end with exit status 2\n"
    "--max-time=SECONDS    End the whole run after SECONDS (default 0: no limit), as\n"
    "                      for --timeout; exit status 4 if QUIT was already sent\n"
    "--quiet               Print nothing on standard output when all goes well; the\n"
    "                      server's refusals and every error are still printed\n"
    "--account=NAME        Run the account NAME of the accounts file (repeatable);\n"
    "                      server, user and password then come from the file\n"
    "--all-accounts        Run every account of the accounts file\n"
    "--config=FILE         The accounts file (default $XDG_CONFIG_HOME/mailbroom/\n"
    "                      accounts.toml or ~/.config/mailbroom/accounts.toml)\n"
    "--parallel=N          Run up to N accounts at once (1 to 64; default 1)\n"
    "--no-pipelining       Send one command at a time even when the server pipelines\n"
    "--jobs=N              Run up to N filter commands at once (1 to 64; default 1)\n"
    "--match=REGEX         Select a message when a line of its head matches REGEX\n"
    "                      (PCRE2, as grep -P), judged here instead of by -e; header\n"
    "                      fields unfolded and RFC 2047 words decoded. Repeatable:\n"
    "                      any match selects. Not with -e\n"
    "--ignore-case         Match every --match expression without regard to case\n"
    "--larger-than=SIZE    Select a message whose size (LIST) is above SIZE bytes;\n"
    "                      k, M, G for KiB, MiB, GiB. With --match, either selects\n"
    "--help                Print this help and exit\n"
    "--version             Print the version and exit\n"
    "\n"
    "server: host, host:port, pop3://host[:port] (POP3, port 110)\n"
    "        or pop3s://host[:port] (POP3 over TLS, port 995); an IPv6 address\n"
    "        goes in brackets: [2001:db8::1], [2001:db8::1]:110, pop3s://[::1]\n"
    "\n"
    "Exit status: 0 the session ended with QUIT; 1 bad command line; 2 no connection,\n"
    "connection lost, time limit reached or TLS failure (STLS not offered included):\n"
    "nothing was deleted; 3 login refused (a mechanism the server does not offer\n"
    "included); 4 the server refused what the run needed (STAT, LIST, QUIT, the undo\n"
    "of pipelined deletions) or QUIT went unanswered; 5 the filter command could not\n"
    "be run (the walk stopped there; deletions already accepted stand).\n"
    "See mailbroom(1) for the whole story.\n";

} // namespace

int usage(const char* programName) {
    writeUsage(stderr, programName);
    return kExitUsage;
}

void printHelp(const char* programName) {
    writeUsage(stdout, programName);
    std::fputs(kHelpMore, stdout);
}

int exitStatusFor(SessionOutcome outcome) {
    switch (outcome) {
    case SessionOutcome::Completed:
        return kExitSuccess;
    case SessionOutcome::NoConnection:
    case SessionOutcome::ConnectionLost:
        return kExitConnection;
    case SessionOutcome::LoginRefused:
        return kExitLoginRefused;
    case SessionOutcome::StatRefused:
    case SessionOutcome::QuitRefused:
    case SessionOutcome::QuitUnanswered:
    case SessionOutcome::UndoFailed:
    case SessionOutcome::ListRefused:
        return kExitRefused;
    case SessionOutcome::FilterNotRun:
        return kExitFilterNotRun;
    }
    return kExitConnection;
}

namespace {

// Fills `password` from the file or the variable the command line names; says why not on
// standard error.
bool readPasswordFromSource(const char* program, const CommandLine& line, Secret& password) {
    std::string error;
    bool read = false;
    switch (line.passwordSource) {
    case PasswordSource::File:
        read = readPasswordFile(line.passwordFrom, password, error);
        break;
    case PasswordSource::Environment:
        read = readPasswordEnv(line.passwordFrom, password, error);
        break;
    case PasswordSource::Command:
        read = readPasswordCommand(line.passwordFrom,
                                   passwordCommandSeconds(line.options.maxTimeSeconds), password,
                                   error);
        break;
    case PasswordSource::Argument:
        break;
    }
    if (!read)
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return read;
}

const char* passwordOptionName(PasswordSource source) {
    for (const PasswordOption& option : kPasswordOptions)
        if (option.source == source)
            return option.name.data();
    return "the password argument";
}

int runCommandLine(int argc, char** argv) {
    // Every line goes out when it is complete, so that in one pipe (cron's mail, "2>&1") the
    // lines of standard output and standard error come in the order they happened.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const char* program = argv[0] != nullptr ? argv[0] : "mailbroom";
    CommandLine line = parseCommandLine(argc, argv);
    line.options.explainFailures = true;
    // Only a person at a terminal is helped by it; -v and --quiet have their own say.
    line.options.progress = isatty(STDERR_FILENO) == 1 && line.verbose == 0 && !line.options.quiet;
    if (line.help) {
        printHelp(program);
        return kExitSuccess;
    }
    if (line.version) {
        std::printf("mailbroom %s\n", MAILBROOM_VERSION);
        return kExitSuccess;
    }
    if (line.runsAccounts() && !line.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, line.error.c_str());
        return kExitUsage;
    }
    if (line.runsAccounts())
        return runAccounts(program, line, argc - line.firstPositional);
    // Server, user name and password; a password read from elsewhere leaves out the last.
    const bool passwordArgument = line.passwordSource == PasswordSource::Argument;
    const int positionals = passwordArgument ? 3 : 2;
    if (argc - 1 < positionals)
        return usage(program);
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, line.error.c_str());
        return kExitUsage;
    }
    if (line.configPath || line.parallel != 1) {
        std::fprintf(stderr, "%s: --config and --parallel go with --account or --all-accounts\n",
                     program);
        return kExitUsage;
    }
    if (argc - line.firstPositional < positionals)
        return usage(program);
    if (!passwordArgument && argc - line.firstPositional > positionals) {
        std::fprintf(stderr, "%s: with %s the password argument must be left out\n", program,
                     passwordOptionName(line.passwordSource));
        return kExitUsage;
    }
    if (line.mode == Mode::None) {
        std::fprintf(stderr, "%s: Must specify one of -d or -s\n", program);
        return kExitUsage;
    }
    const char* server = argv[line.firstPositional];
    std::string error;
    const auto address = parseServer(server, error);
    if (!address) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return kExitUsage;
    }
    if (address->tls && line.options.starttls) {
        std::fprintf(stderr,
                     "%s: --starttls is for a plain POP3 port; pop3s:// is TLS from the start\n",
                     program);
        return kExitUsage;
    }
    // The rules are compiled before any connection, so that a bad one costs nothing.
    std::optional<HeadRules> rules;
    SessionOptions options = line.options;
    if (!line.matches.empty()) {
        rules = HeadRules::compile(line.matches, line.ignoreCase, error);
        if (!rules) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return kExitUsage;
        }
        options.headRules = &*rules;
    }
    Secret password;
    if (passwordArgument)
        // Out of the process's argument memory, where any local user can read it through ps or
        // /proc/PID/cmdline. This narrows the window; it cannot close it.
        password = Secret::takeFrom(argv[line.firstPositional + 2]);
    else if (!readPasswordFromSource(program, line, password))
        return kExitUsage;
    const SessionOutcome outcome =
        pop3session(server, argv[line.firstPositional + 1], password.view(), line.verbose,
                    line.mode == Mode::Delete, stderr, line.bodyLines, line.filterCmd, options);
    password.clear();
    closeAPI();
    return exitStatusFor(outcome);
}

} // namespace

namespace {

// A program started with a standard descriptor closed (">&-", as some schedulers and daemons do)
// would hand that number to the next file it opens: the socket would become standard output, and
// every line printed would go to the server as a command. Each closed one is opened on /dev/null
// before anything else opens a file, as OpenSSH does.
bool openClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken, and every lower one is open by now: this is `fd`.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

} // namespace

int mailbroomMain(int argc, char** argv) {
    if (!openClosedStandardDescriptors())
        return kExitUsage;
    if (const int status = initAPI(); status != 0)
        return status;
    if (const char* query = std::getenv("QUERY_STRING"))
        return runCgi(query);
    return runCommandLine(argc, argv);
}
