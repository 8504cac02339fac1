#include "main.h"

#include "numbers.h"
#include "password.h"
#include "socket.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Notes where the password is to come from instead of the password argument. One source only:
// with two the user could not tell which password was sent.
void readPasswordOption(std::string_view name, std::string_view value, CommandLine& line) {
    if (line.passwordSource != PasswordSource::Argument) {
        line.error = "give only one --password-file or --password-env";
    } else if (value.empty()) {
        line.error = std::string(name) + (name == "--password-file"
                                              ? " needs the name of a file"
                                              : " needs the name of an environment variable");
    } else {
        line.passwordSource =
            name == "--password-file" ? PasswordSource::File : PasswordSource::Environment;
        line.passwordFrom = value;
    }
}

// Reads one long option, "--name" or "--name=value"; sets `line.error` when it is unknown or its
// value is bad.
void readLongOption(std::string_view option, CommandLine& line) {
    const size_t equals = option.find('=');
    const std::string_view name = option.substr(0, equals);
    const std::optional<std::string_view> value =
        equals == std::string_view::npos ? std::nullopt : std::optional(option.substr(equals + 1));
    if (name == "--no-pipelining" && !value) {
        line.walk.pipelining = false;
    } else if (name == "--jobs" && value) {
        const auto jobs = parseStrictNumber(*value, 1, kMaxJobs);
        if (!jobs)
            line.error = "--jobs needs a number from 1 to " + std::to_string(kMaxJobs);
        else
            line.walk.jobs = static_cast<int>(*jobs);
    } else if ((name == "--password-file" || name == "--password-env") && value) {
        readPasswordOption(name, *value, line);
    } else if (name == "--help" && !value) {
        line.help = true;
    } else if (name == "--version" && !value) {
        line.version = true;
    } else {
        line.error = "unknown option " + std::string(option);
    }
}

} // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        const char* flag = argv[index];
        if (flag[1] == '-' && flag[2] != '\0') {
            if (line.error.empty())
                readLongOption(flag, line);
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
            line.mode = Mode::Delete;
            break;
        case 't':
            line.bodyLines = parseLeadingInt(flag + 2);
            break;
        case 'e':
            line.filterCmd = flag + 2;
            break;
        default: // unknown letters, a lone "-" and "--" are skipped without a word
            break;
        }
    }
    line.firstPositional = index;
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
    "-d\tDelete messages: every one, or those PROG selects\n"
    "\n"
    "Long options, given among the flags:\n"
    "--password-file=FILE  Read the password from the first line of FILE, which must\n"
    "                      be private (chmod 600), and leave the password argument out\n"
    "--password-env=NAME   Take the password from the environment variable NAME and\n"
    "                      leave the password argument out\n"
    "--timeout=SECONDS     Wait at most SECONDS for any one connect, send or receive;\n"
    "                      when the time runs out, end with exit status 2\n"
    "--no-pipelining       Send one command at a time even when the server pipelines\n"
    "--jobs=N              Run up to N filter commands at once (1 to 64; default 1)\n"
    "--help                Print this help and exit\n"
    "--version             Print the version and exit\n"
    "\n"
    "server: host, host:port, pop3://host[:port] (POP3, port 110)\n"
    "        or pop3s://host[:port] (POP3 over TLS, port 995)\n"
    "\n"
    "Exit status: 0 the session ended with QUIT; 1 bad command line; 2 no connection,\n"
    "connection lost, time limit reached or TLS failure; 3 login refused; 4 deletions\n"
    "not carried out (QUIT refused, or pipelined deletions could not be taken back).\n"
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
    case SessionOutcome::QuitRefused:
    case SessionOutcome::UndoFailed:
        return kExitNotDeleted;
    }
    return kExitConnection;
}

namespace {

// Takes the password out of the process's argument memory, where any local user can read it
// through ps or /proc/PID/cmdline. This narrows the window; it cannot close it. `password` is
// filled in place, so that no temporary copy is left behind unwiped.
void takePassword(char* argument, std::string& password) {
    password.assign(argument);
    std::memset(argument, 0, password.size());
}

// Fills `password` from the file or the variable the command line names; says why not on
// standard error.
bool readPasswordFromSource(const char* program, const CommandLine& line, std::string& password) {
    std::string error;
    const bool read = line.passwordSource == PasswordSource::File
                          ? readPasswordFile(line.passwordFrom, password, error)
                          : readPasswordEnv(line.passwordFrom, password, error);
    if (!read)
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return read;
}

int runCommandLine(int argc, char** argv) {
    const char* program = argv[0] != nullptr ? argv[0] : "mailbroom";
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.help) {
        printHelp(program);
        return kExitSuccess;
    }
    if (line.version) {
        std::printf("mailbroom %s\n", MAILBROOM_VERSION);
        return kExitSuccess;
    }
    // Server, user name and password; a password read from elsewhere leaves out the last.
    const bool passwordArgument = line.passwordSource == PasswordSource::Argument;
    const int positionals = passwordArgument ? 3 : 2;
    if (argc - 1 < positionals)
        return usage(program);
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, line.error.c_str());
        return kExitUsage;
    }
    if (argc - line.firstPositional < positionals)
        return usage(program);
    if (!passwordArgument && argc - line.firstPositional > positionals) {
        std::fprintf(stderr, "%s: with %s the password argument must be left out\n", program,
                     line.passwordSource == PasswordSource::File ? "--password-file"
                                                                 : "--password-env");
        return kExitUsage;
    }
    if (line.mode == Mode::None) {
        std::fprintf(stderr, "%s: Must specify one of -d or -s\n", program);
        return kExitUsage;
    }
    const char* server = argv[line.firstPositional];
    std::string error;
    if (!parseServer(server, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return kExitUsage;
    }
    std::string password;
    if (passwordArgument)
        takePassword(argv[line.firstPositional + 2], password);
    else if (!readPasswordFromSource(program, line, password))
        return kExitUsage;
    const SessionOutcome outcome =
        pop3session(server, argv[line.firstPositional + 1], password, line.verbose,
                    line.mode == Mode::Delete, stderr, line.bodyLines, line.filterCmd, line.walk);
    explicit_bzero(password.data(), password.size());
    closeAPI();
    return exitStatusFor(outcome);
}

} // namespace

int mailbroomMain(int argc, char** argv) {
    if (const int status = initAPI(); status != 0)
        return status;
    return runCommandLine(argc, argv);
}
