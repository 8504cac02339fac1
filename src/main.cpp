#include "main.h"

#include "front/accounts/account_run.h"
#include "front/cgi/cgi.h"
#include "front/cli/command_line.h"
#include "front/cli/help.h"
#include "front/cli/server_arguments.h"
#include "net/open_connection.h"
#include "run/job_run.h"
#include "system/secret.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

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

int runCommandLine(int argc, char** argv) {
    // Every line goes out when it is complete, so that in one pipe (cron's mail, "2>&1") the
    // lines of standard output and standard error come in the order they happened.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const char* program = argv[0] != nullptr ? argv[0] : "mailbroom";
    CommandLine line = parseCommandLine(argc, argv);
    line.options.explainFailures = true;
    // Only a person at a terminal is helped by it; -v and --quiet have their own say.
    line.options.onTerminal = isatty(STDERR_FILENO) == 1 && !line.options.quiet;
    line.options.progress = line.options.onTerminal && line.verbose == 0;
    if (line.help) {
        printHelp(program);
        return kExitSuccess;
    }
    if (line.version) {
        std::printf("mailbroom %s\n", MAILBROOM_VERSION);
        return kExitSuccess;
    }
    if (!line.runsAccounts()) {
        // Shards and jitter deal out and spread the accounts of a file; a run of one mailbox
        // named on the command line has neither.
        if (line.error.empty() && (line.shard || line.jitterSeconds > 0)) {
            std::fprintf(stderr,
                         "%s: --shard and --jitter go with --account or --all-accounts (see "
                         "--help)\n",
                         program);
            return kExitUsage;
        }
        // A run of one mailbox is bounded by its --max-time.
        if (line.error.empty() && line.runMaxTimeSeconds > 0) {
            std::fprintf(stderr,
                         "%s: --run-max-time goes with --account or --all-accounts; a run of one "
                         "mailbox takes --max-time (see --help)\n",
                         program);
            return kExitUsage;
        }
        const int status = runServerArguments(program, line, argc, argv);
        closeAPI();
        return status;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, withHelpPointer(line.error).c_str());
        return kExitUsage;
    }
    return runAccounts(program, line, argc - line.firstPositional);
}

} // namespace

int mailbroomMain(int argc, char** argv) {
    // Before any password is read (the argument is one): no process of ours holding one may be
    // read by another of the same user, such as a filter. A kernel that refuses leaves the run as
    // runs were before.
    keepMemoryFromOtherProcesses();
    if (!openClosedStandardDescriptors())
        return kExitUsage;
    if (const int status = initAPI(); status != 0)
        return status;
    if (const char* query = std::getenv("QUERY_STRING"))
        return runCgi(query);
    return runCommandLine(argc, argv);
}
