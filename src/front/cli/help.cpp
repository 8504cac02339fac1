/*
 * Prints the program's usage text and its --help text, and adds the pointer to --help onto
 * refusals of the command line. The short usage goes to standard error and returns the usage exit
 * status. --help goes to standard output in a fixed order: the usage's two opening lines, the
 * fuller flag lines, the -d line and a heading, the long options from the settings table, and then
 * the server syntax and the exit statuses.
 */
#include "front/cli/help.h"

#include "job/outcome.h"
#include "job/settings.h"

#include <cstdio>
#include <string>

namespace {

// Only usage() calls this, with standard error. printHelp() does not call it, because these terse
// flag lines would stand beside kHelpFlags' fuller ones.
void writeUsage(FILE* stream, const char* programName) {
    std::fprintf(stream, "usage: %s [<flags>] server username password\n", programName);
    std::fprintf(stream, "where <flags> can be one or more of the following:\n");
    std::fprintf(stream, "-v\tBe more verbose\n");
    std::fprintf(stream, "-s\tGet status, rather than delete messages\n");
    std::fprintf(stream, "-tN\tCheck N lines of body, in addition to header\n");
    std::fprintf(stream, "-ePROG\tRun PROGram to delete which messages to delete\n");
}

// What --help adds to the usage text before the options. The manual page, doc/mailbroom.1, says it
// all at length.
constexpr const char* kHelpMore =
    "-d\tDelete messages: every one, or those PROG or the rules below select\n"
    "Any other flag letter is refused with exit status 1. None is a dry run: the same\n"
    "line with -s instead of -d judges every message and deletes nothing (-v names\n"
    "what -d would delete)\n"
    "\n"
    "Long options, given among the flags; a value follows \"=\" or a blank:\n";

// What --help says of the flags, where the usage text (kept word for word as it always was) is
// terse: -ePROG's line above all, which must say plainly that PROG judges each message.
constexpr const char* kHelpFlags =
    "-v\tBe more verbose; -v -v shows each TOP sent too, -v -v -v its reply lines\n"
    "-s\tGet status, rather than delete messages (with -e or a rule: a dry run)\n"
    "-tN\tCheck N lines of body, in addition to header\n"
    "-ePROG\tJudge each message with PROG: it reads the message's head (and the N\n"
    "\tbody lines) on standard input, and its exit status 0 deletes the message\n";

// What --help says after the options.
constexpr const char* kHelpEnd =
    "\n"
    "server: host, host:port, pop3://host[:port] (POP3, port 110)\n"
    "        or pop3s://host[:port] (POP3 over TLS, port 995); an IPv6 address\n"
    "        goes in brackets: [2001:db8::1], [2001:db8::1]:110, pop3s://[::1]\n"
    "\n"
    "Exit status: 0 the session ended with QUIT; 1 bad command line; 2 no connection,\n"
    "connection lost, time limit reached or TLS failure (STLS not offered included):\n"
    "nothing was deleted; 3 login refused (a mechanism the server does not offer\n"
    "included; with --oauth2, the provider refused or the authorization ended);\n"
    "4 the server refused what the run needed (STAT, LIST, QUIT, the undo of\n"
    "pipelined deletions) or QUIT went unanswered; 5 the filter command could not\n"
    "be run (the walk stopped there; deletions already accepted stand); 6 try again\n"
    "later: the server answered [IN-USE], [LOGIN-DELAY] or [SYS/TEMP], another run\n"
    "holds the mailbox, or the OAuth 2.0 provider cannot be reached (nothing was\n"
    "deleted); 255 in a run of accounts, an account's worker crashed or was stopped\n"
    "past --run-max-time (what it did is not known).\n"
    "See mailbroom(1) for the whole story.\n";

} // namespace

std::string withHelpPointer(std::string_view why) {
    constexpr std::string_view kSeeHelp = " (see --help)";
    std::string refusal(why);
    // Keeps the pointer from doubling: "bad flag" becomes "bad flag (see --help)", and a reason
    // already ending with that suffix is returned as given.
    if (!refusal.ends_with(kSeeHelp))
        refusal += kSeeHelp;
    return refusal;
}

int usage(const char* programName) {
    writeUsage(stderr, programName);
    return kExitUsage;
}

void printHelp(const char* programName) {
    // These two lines match writeUsage()'s first two, but they go to standard output. The flag
    // lines come from kHelpFlags instead of writeUsage.
    std::printf("usage: %s [<flags>] server username password\n", programName);
    std::printf("where <flags> can be one or more of the following:\n");
    std::fputs(kHelpFlags, stdout);
    // kHelpMore ends with the heading for the long options, so it must come right before
    // optionHelp()'s text.
    std::fputs(kHelpMore, stdout);
    // The string that optionHelp() returns lives until the end of this statement, so its c_str()
    // is still valid while fputs writes it.
    std::fputs(optionHelp().c_str(), stdout);
    std::fputs(kHelpEnd, stdout);
}
