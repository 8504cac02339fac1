#include "main.h"

#include "numbers.h"
#include "socket.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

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

int usage(const char* programName) {
    std::fprintf(stderr, "usage: %s [<flags>] server username password\n", programName);
    std::fprintf(stderr, "where <flags> can be one or more of the following:\n");
    std::fprintf(stderr, "-v\tBe more verbose\n");
    std::fprintf(stderr, "-s\tGet status, rather than delete messages\n");
    std::fprintf(stderr, "-tN\tCheck N lines of body, in addition to header\n");
    std::fprintf(stderr, "-ePROG\tRun PROGram to delete which messages to delete\n");
    return kExitUsage;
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
// through ps or /proc/PID/cmdline. This narrows the window; it cannot close it.
std::string takePassword(char* argument) {
    std::string password(argument);
    std::memset(argument, 0, password.size());
    return password;
}

int runCommandLine(int argc, char** argv) {
    const char* program = argv[0] != nullptr ? argv[0] : "mailbroom";
    if (argc < 4)
        return usage(program);
    const CommandLine line = parseCommandLine(argc, argv);
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, line.error.c_str());
        return kExitUsage;
    }
    if (argc - line.firstPositional < 3)
        return usage(program);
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
    std::string password = takePassword(argv[line.firstPositional + 2]);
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
