// What a run prints for a person at a terminal and for cron: the progress line on a terminal, and
// --quiet, which leaves standard output empty unless something went wrong.
#include "fake_pop3_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

namespace {

struct TerminalRun {
    std::string screen; // everything written to the terminal, both streams
    int exitStatus = -1;
};

// Runs the built mailbroom with its standard input, output and error on a pseudo-terminal, as
// from an interactive shell, and reads the terminal until the program ends (at most 30 s).
TerminalRun runOnTerminal(const Lines& args) {
    std::vector<std::string> argv = {mailbroomPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return run;
    if (child == 0) {
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0)
            continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) // EIO once the program and every copy of the terminal are gone
            break;
        run.screen.append(buffer, static_cast<size_t>(n));
    }
    kill(child, SIGKILL); // a no-op unless it hung
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A mailbox of `count` messages.
FakePop3Server mailboxOf(int count) {
    std::vector<std::string> messages;
    for (int i = 1; i <= count; ++i)
        messages.push_back(sampleMessage("message " + std::to_string(i)));
    return FakePop3Server("+OK\r\n", mailboxResponder(messages));
}

// A filter that takes its time (the walk of 8 messages lasts at least two seconds, past the
// second after which the line is drawn) and then deletes. The wait is the program's own: the line
// is drawn by the walk's age, so only a walk that lasts can show it, or show that it is never
// drawn. The sleeps are a floor under the walk's length that a slower machine only lengthens, and
// nothing here depends on when a line comes.
constexpr const char* kSlowFilter = "-ecat >/dev/null; sleep 0.25";

} // namespace

TEST(ProgressLine, IsDrawnOnATerminalAndErasedAtTheEnd) {
    FakePop3Server server = mailboxOf(8);
    const TerminalRun run = runOnTerminal({"-d", kSlowFilter, server.address(), "alice", "pw"});
    EXPECT_EQ(run.exitStatus, 0) << run.screen;
    // Drawn in place: back to the line's start, the counts, the rest of the line cleared.
    EXPECT_NE(run.screen.find("\r"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("/8 messages, "), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find(" deleted, "), std::string::npos) << run.screen;
    // Erased at the end: nothing of it is left on the screen.
    const std::string erase = "\r\033[K";
    ASSERT_GE(run.screen.size(), erase.size());
    EXPECT_EQ(run.screen.substr(run.screen.size() - erase.size()), erase) << run.screen;
}

TEST(ProgressLine, IsNeverDrawnThroughAPipeNorWithVerboseOrQuiet) {
    struct Case {
        const char* name;
        Lines flags;
        bool terminal;
    };
    const Case cases[] = {
        {"through a pipe", {"-d"}, false},
        {"with -v on a terminal", {"-d", "-v"}, true},
        {"with --quiet on a terminal", {"-d", "--quiet"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server = mailboxOf(8);
        Lines args = c.flags;
        args.insert(args.end(), {kSlowFilter, server.address(), "alice", "pw"});
        std::string seen;
        if (c.terminal) {
            const TerminalRun run = runOnTerminal(args);
            EXPECT_EQ(run.exitStatus, 0) << run.screen;
            seen = run.screen;
        } else {
            const RunResult run = runMailbroom(args);
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.err, "");
            seen = run.out + run.err;
        }
        EXPECT_EQ(seen.find(" messages, "), std::string::npos) << seen;
        EXPECT_EQ(seen.find("\033[K"), std::string::npos) << seen;
    }
}

// Cron runs the program with a bare environment, no terminal, and mails whatever it prints.
TEST(Quiet, PrintsNothingWhenAllGoesWellAndTheRefusalWhenNot) {
    struct Case {
        const char* name;
        Lines flags;
        std::vector<std::string> script; // the server's replies
        std::string out;
        int exitStatus;
    };
    const Case cases[] = {
        {"a count", {"-s"}, {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 2 20\r\n", "+OK\r\n"}, "", 0},
        {"an empty mailbox emptied",
         {"-d"},
         {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"},
         "",
         0},
        {"a deletion",
         {"-d"},
         {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 10\r\n", "+OK\r\n", "+OK\r\n"},
         "",
         0},
        // The server's refusals still print.
        {"a refused login",
         {"-d"},
         {"+OK\r\n", "+OK\r\n", "-ERR [AUTH] no\r\n"},
         "login failed: -ERR [AUTH] no\r\n",
         3},
        {"a refused DELE",
         {"-d"},
         {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 10\r\n", "-ERR locked\r\n", "+OK\r\n"},
         "Error deleting msg #1: -ERR locked\r\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(c.script, FakePop3Server::Capa::Refused);
        Lines args = {"--quiet"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {server.address(), "alice", "pw"});
        RunOptions options;
        options.env = {{"HOME", "/nonexistent"}, {"SHELL", "/bin/sh"}};
        const RunResult run = runMailbroom(args, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, c.exitStatus);
    }
    // Errors go to standard error as ever.
    const RunResult lost = runMailbroom({"--quiet", "-d", "127.0.0.1:1", "alice", "pw"});
    EXPECT_EQ(lost.out, "");
    EXPECT_EQ(lost.err, "Unable to open connection to 127.0.0.1:1\n");
    EXPECT_EQ(lost.exitStatus, 2);
}
