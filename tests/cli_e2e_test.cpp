// The command line beyond a session: --help, --version, and passwords read from a file or an
// environment variable instead of the argument list.
#include "fake_pop3_server.h"
#include "left_behind.h"
#include "loopback.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <dirent.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

std::string usageText() {
    return "usage: " + mailbroomPath() +
           " [<flags>] server username password\n"
           "where <flags> can be one or more of the following:\n"
           "-v\tBe more verbose\n"
           "-s\tGet status, rather than delete messages\n"
           "-tN\tCheck N lines of body, in addition to header\n"
           "-ePROG\tRun PROGram to delete which messages to delete\n";
}

// A server with one message that accepts any login; what it received tells which password came.
FakePop3Server oneMessageServer() {
    return FakePop3Server("+OK\r\n", mailboxResponder({sampleMessage("hello")}));
}

// A private folder for password files, removed afterwards.
class PasswordSourceTest : public testing::Test {
  protected:
    std::string passwordFile(const std::string& content, mode_t mode = 0600) {
        return scratch.write("password", content, mode);
    }

    ScratchDir scratch{"cli"};
    const std::string& dir = scratch.path();
};

} // namespace

TEST(Help, PrintsTheUsageTextAndTheLongOptionsOnStandardOutput) {
    // --help works alone, among other flags, and where the other arguments are missing.
    for (const Lines& args : {Lines{"--help"}, Lines{"-s", "--help"},
                              Lines{"-v", "--help", "pop.example.org", "alice", "secret"}}) {
        const RunResult run = runMailbroom(args);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        // The usage text's first two lines; then each flag, -ePROG saying what PROG does.
        const std::string usage = usageText();
        const size_t second = usage.find('\n', usage.find('\n') + 1) + 1;
        ASSERT_EQ(run.out.substr(0, second), usage.substr(0, second));
        EXPECT_NE(run.out.find("-ePROG\tJudge each message with PROG: it reads the message's head"),
                  std::string::npos);
        EXPECT_NE(run.out.find("None is a dry run: the same\nline with -s instead of -d"),
                  std::string::npos);
        // It fits a terminal of 80 columns, tabs stopping every eighth, once the program's path
        // (wherever this checkout is) is its name.
        std::string shown = run.out;
        shown.replace(0, std::string("usage: ").size() + mailbroomPath().size(),
                      "usage: mailbroom");
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) {
            size_t column = 0;
            for (const char c : line)
                column = c == '\t' ? (column / 8 + 1) * 8 : column + 1;
            EXPECT_LE(column, 80u) << line;
        }
        for (const char* option : {"-d\t", "--password-file=FILE", "--password-env=NAME",
                                   "--timeout=SECONDS", "--max-time=SECONDS", "--no-pipelining",
                                   "--jobs=N", "--help", "--version", "pop3s://host[:port]"})
            EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
}

TEST(LongOptions, TakeTheirValueAfterABlankAsAfterAnEqualsSign) {
    for (const Lines& flags :
         {Lines{"--timeout=60", "--auth=user"}, Lines{"--timeout", "60", "--auth", "user"}}) {
        SCOPED_TRACE(testing::PrintToString(flags));
        FakePop3Server server = oneMessageServer();
        Lines args = flags;
        args.insert(args.end(), {"-s", server.address(), "alice", "secret"});
        const RunResult run = runMailbroom(args);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, "Found 1 messages in mailbox\n");
        EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS secret", "STAT", "QUIT"}));
    }
}

TEST(LongOptions, AnUnknownOneNamesTheNearestKnownAndNothingIsTried) {
    const RunResult run = runMailbroom({"--timout", "60", "-d", "127.0.0.1:1", "alice", "secret"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, mailbroomPath() +
                           ": unknown option --timout: did you mean --timeout? (see --help)\n");
}

TEST(Flags, AnUnknownLetterIsRefusedBeforeAnyConnection) {
    // "-n" is a dry run to users of make and rsync: skipped, "-d -n" would empty the mailbox.
    // Exit status 1, not 2: no connection to the closed port was tried.
    const RunResult run = runMailbroom({"-d", "-n", "127.0.0.1:1", "alice", "secret"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              mailbroomPath() +
                  ": unknown flag -n: the flags are -v, -s, -d, -tN and -ePROG (see --help)\n");
}

TEST(Version, PrintsTheNameAndTheProjectVersion) {
    for (const Lines& args : {Lines{"--version"}, Lines{"-d", "--version", "h", "u", "p"}}) {
        const RunResult run = runMailbroom(args);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, "mailbroom " MAILBROOM_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

// A user name or password that names one of the program's long options was meant as an option
// (put after the server by mistake): it is refused before anything connects, naming only the
// option, never its value. Anything else beginning with "-" is a user name or password.
TEST(PositionalArguments, AnOptionInTheUserOrPasswordSlotIsRefusedWithNothingSent) {
    struct Case {
        Lines after; // after the server
        std::string err;
    };
    const std::string refusal = mailbroomPath() + ": ";
    const Case refused[] = {
        {{"alice", "--password-env=POP_PW"},
         "--password-env stands in the place of the password: options go before the server "
         "(see --help)\n"},
        {{"alice", "--help"},
         "--help stands in the place of the password: options go before the server (see "
         "--help)\n"},
        {{"--timeout=5", "secret"},
         "--timeout stands in the place of the user name: options go before the server (see "
         "--help)\n"},
        {{"alice", "--password-command=cat /secret/key"},
         "--password-command stands in the place of the password: options go before the server "
         "(see --help)\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.after));
        // Exit status 1, not 2: no connection to the closed port was tried.
        Lines args = {"-s", "127.0.0.1:1"};
        args.insert(args.end(), c.after.begin(), c.after.end());
        const RunResult run = runMailbroom(args);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, refusal + c.err);
    }
    // Passwords that only look like options are passwords.
    for (const std::string password : {"-secret", "--secret", "--timeouts=5", "--"}) {
        SCOPED_TRACE(password);
        FakePop3Server server = oneMessageServer();
        const RunResult run = runMailbroom({"-s", server.address(), "alice", password});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS " + password, "STAT", "QUIT"}));
    }
}

TEST_F(PasswordSourceTest, SendsThePasswordFromTheFilesFirstLine) {
    const std::string file = passwordFile("s3cret with blanks\nnot this line\n");
    FakePop3Server server = oneMessageServer();
    const RunResult run =
        runMailbroom({"-s", "--password-file=" + file, server.address(), "alice"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "Found 1 messages in mailbox\n");
    EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS s3cret with blanks", "STAT", "QUIT"}));
}

// A token helper prints the token and perhaps more; the first line is the password.
TEST(PasswordCommand, SendsTheFirstLineTheCommandPrints) {
    FakePop3Server server = oneMessageServer();
    const RunResult run = runMailbroom(
        {"-s", "--password-command=printf 'tok en\\nexpires 3600\\n'", server.address(), "alice"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "Found 1 messages in mailbox\n");
    EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS tok en", "STAT", "QUIT"}));
}

// A helper is waited for as long as --max-time allows (or a minute without it), and only the
// helper itself: a job it leaves in the background does not hold the run. One that does not end
// in time is stopped before anything is sent, with the exit status of a failing helper.
TEST_F(PasswordSourceTest, APasswordCommandIsWaitedForWithinItsLimitOnly) {
    LeftBehind left(scratch);
    uint16_t port = 0;
    const int listener = bindLoopback(port, 4, SOCK_NONBLOCK); // never accepts: counts attempts
    ASSERT_GE(listener, 0);
    const std::string silent = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string command;
        Lines flags; // besides -s and the command
        int exitStatus;
        std::string err; // the whole of standard error
        Lines received;  // by the server that accepts any login; nothing: not contacted
    };
    const std::string program = mailbroomPath();
    const Case cases[] = {
        {"a helper that never ends",
         "exec sleep 1000",
         {"--max-time=2"},
         1,
         program + ": the password command \"exec sleep 1000\" did not end within 2 seconds and "
                   "was stopped (a helper that waits longer needs a longer --max-time); no "
                   "password was taken from it\n",
         {}},
        {"a helper that leaves a job behind",
         // (Its standard error elsewhere: the test would wait for the end of the program's.)
         // Its job outlives any run that waited for it (the runner gives up first), and must
         // still be running when the run is over.
         "echo secret; sleep 1000 2>/dev/null & echo $! >>" + left.path(),
         {},
         0,
         "",
         {"USER alice", "PASS secret", "STAT", "QUIT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only where it is to be reached: an idle one waits a long while for its connection.
        std::optional<FakePop3Server> server;
        if (!c.received.empty())
            server.emplace("+OK\r\n", mailboxResponder({sampleMessage("hello")}));
        Lines args = {"-s", "--password-command=" + c.command};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {server ? server->address() : silent, "alice"});
        const auto before = std::chrono::steady_clock::now();
        const RunResult run = runMailbroom(args);
        // Ended at --max-time, or without waiting for the job: far sooner than either helper.
        EXPECT_LT(std::chrono::steady_clock::now() - before, endsWithin(2));
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        if (!left.pids().empty()) {
            EXPECT_TRUE(left.allRunning()) << "the run waited for the helper's job";
        }
        EXPECT_EQ(run.err, c.err);
        if (server) {
            EXPECT_EQ(server->received(), c.received);
        }
        EXPECT_LT(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0); // nothing connected
    }
    close(listener);
}

TEST_F(PasswordSourceTest, SendsThePasswordFromTheVariableAndHidesItFromFilters) {
    FakePop3Server server = oneMessageServer();
    RunOptions options;
    options.env["POP_PASSWORD"] = "from-the-env";
    // The filter deletes (exit 0) only when it cannot see the variable.
    const RunResult run =
        runMailbroom({"-s", "-v", "--password-env=POP_PASSWORD",
                      "-ecat >/dev/null; test -z \"$POP_PASSWORD\"", server.address(), "alice"},
                     options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("Filter result for msg 1: delete\n"), std::string::npos) << run.out;
    EXPECT_EQ(server.received(),
              (Lines{"CAPA", "USER alice", "PASS from-the-env", "STAT", "TOP 1 0", "QUIT"}));
}

TEST_F(PasswordSourceTest, ReadsThePasswordFromAPipeOrStandardInput) {
    // Neither is a file with a mode worth checking: the password is never stored.
    struct Case {
        const char* name;
        std::string command; // run by bash; MB is the program, SERVER the fake server
        std::string input;   // standard input
    };
    const Case cases[] = {
        {"process substitution", "MB -s --password-file=<(printf 'piped\\nrest\\n') SERVER alice",
         ""},
        {"standard input", "MB -s --password-file=/dev/stdin SERVER alice", "piped\nrest\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server = oneMessageServer();
        std::string command = c.command;
        command.replace(command.find("MB"), 2, mailbroomPath());
        command.replace(command.find("SERVER"), 6, server.address());
        RunOptions options;
        options.input = c.input;
        const RunResult run = runProgram({"/bin/bash", "-c", command}, options);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(server.received(), (Lines{"USER alice", "PASS piped", "STAT", "QUIT"}));
    }
}

namespace {

// The environment block of the running mailbroom whose command line holds `marker`, as any
// process of the same user (or root) reads it; empty when no such process is found.
std::string environOfRunningProgram(const std::string& marker) {
    DIR* proc = opendir("/proc");
    std::string found;
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::ifstream cmdline(dir + "/cmdline");
        const std::string words{std::istreambuf_iterator<char>(cmdline), {}};
        if (words.rfind(mailbroomPath(), 0) != 0 || words.find(marker) == std::string::npos)
            continue;
        std::ifstream block(dir + "/environ");
        found.assign(std::istreambuf_iterator<char>(block), {});
        break;
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

} // namespace

TEST_F(PasswordSourceTest, WipesThePasswordFromTheEnvironmentBlock) {
    // When the greeting's answer (USER) arrives, the program has read the password: the server
    // looks at the program's /proc/PID/environ right then.
    std::string block;
    std::string address;
    FakePop3Server server("+OK\r\n", [&](const std::string& line) -> std::optional<std::string> {
        if (line == "USER alice")
            block = environOfRunningProgram(address);
        return "+OK\r\n";
    });
    address = server.address();
    RunOptions options;
    options.env["POP_PASSWORD"] = "very-secret-word";
    const RunResult run =
        runMailbroom({"-s", "--password-env=POP_PASSWORD", server.address(), "alice"}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    server.received(); // the connection has ended: the responder has run
    ASSERT_NE(block, "") << "the running program was not found";
    EXPECT_EQ(block.find("very-secret-word"), std::string::npos);
    EXPECT_NE(block.find("POP_PASSWORD="), std::string::npos); // the name's place is still there
}

TEST_F(PasswordSourceTest, RefusesBadSourcesWithoutConnecting) {
    const std::string program = mailbroomPath();
    const std::string file = dir + "/password";
    struct Case {
        const char* name;
        std::string content; // of the password file; "-" for none
        mode_t mode;
        Lines args;      // before the server (nothing listens there) and the user name
        std::string env; // value of POP_PASSWORD; "-" for unset
        std::string err;
    };
    const Case cases[] = {
        {"ReadableByOthers",
         "secret\n",
         0644,
         {"-s", "--password-file=" + file},
         "-",
         program + ": the password file " + file +
             " can be read or written by group or others (mode 0644); make it private with: "
             "chmod 600 " +
             file + "\n"},
        {"WritableByGroup",
         "secret\n",
         0620,
         {"-s", "--password-file=" + file},
         "-",
         program + ": the password file " + file +
             " can be read or written by group or others (mode 0620); make it private with: "
             "chmod 600 " +
             file + "\n"},
        {"MissingFile",
         "-",
         0,
         {"-s", "--password-file=" + file},
         "-",
         program + ": cannot open the password file " + file + ": No such file or directory\n"},
        {"EmptyFile",
         "",
         0600,
         {"-s", "--password-file=" + file},
         "-",
         program + ": the password file " + file + " holds no password: its first line is empty\n"},
        {"UnsetVariable",
         "-",
         0,
         {"-d", "--password-env=POP_PASSWORD"},
         "-",
         program + ": the environment variable POP_PASSWORD named by --password-env is not set\n"},
        {"EmptyVariable",
         "-",
         0,
         {"-d", "--password-env=POP_PASSWORD"},
         "",
         program + ": the environment variable POP_PASSWORD named by --password-env is empty\n"},
        // The password argument must not be given as well: it would show in ps after all.
        {"PasswordArgumentToo",
         "secret\n",
         0600,
         {"-s", "--password-file=" + file, "127.0.0.1:9", "alice", "secret"},
         "-",
         program + ": with --password-file the password argument must be left out (see --help)\n"},
        // Server and user name are still needed.
        {"NoUserName",
         "secret\n",
         0600,
         {"--password-file=" + file, "-s", "127.0.0.1:9"},
         "-",
         usageText()},
        {"TwoSources",
         "secret\n",
         0600,
         {"-s", "--password-file=" + file, "--password-env=POP_PASSWORD"},
         "x",
         program + ": give only one --password-file, --password-env or --password-command (see "
                   "--help)\n"},
        // A helper that fails says why on its own standard error, ahead of the refusal.
        {"FailingCommand",
         "-",
         0,
         {"-s", "--password-command=echo no token cached >&2; exit 4"},
         "-",
         "no token cached\n" + program +
             ": the password command \"echo no token cached >&2; exit 4\" exited with status 4; "
             "no password was taken from it\n"},
        {"SilentCommand",
         "-",
         0,
         {"-s", "--password-command=true"},
         "-",
         program + ": the password command \"true\" printed nothing: no password\n"},
        {"CommandAndPasswordArgument",
         "-",
         0,
         {"-s", "--password-command=echo x", "127.0.0.1:9", "alice", "secret"},
         "-",
         program +
             ": with --password-command the password argument must be left out (see --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.content != "-")
            passwordFile(c.content, c.mode);
        Lines args = c.args;
        if (args.size() == 2)
            args.insert(args.end(), {"127.0.0.1:9", "alice"});
        RunOptions options;
        if (c.env != "-")
            options.env["POP_PASSWORD"] = c.env;
        const RunResult run = runMailbroom(args, options);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

// A FIFO (or a device, or a folder) named as a file the program reads is refused before anything
// connects, never waited on for a writer: none of the run's time limits has started then.
TEST_F(PasswordSourceTest, AFileOptionNamingAFifoIsRefusedAtOnce) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        Lines args;
        std::string err; // part of the refusal
    };
    const Case cases[] = {
        {{"-s", "--tls-trust-file=" + fifo, "pop3s://127.0.0.1:1", "alice", "pw"},
         "the TLS trust file " + fifo + " is not a regular file"},
        {{"-s", "--tls-trust-file=/dev/zero", "pop3s://127.0.0.1:1", "alice", "pw"},
         "the TLS trust file /dev/zero is not a regular file"},
        {{"-s", "--tls-trust-file=" + dir, "pop3s://127.0.0.1:1", "alice", "pw"},
         "the TLS trust file " + dir + " is not a regular file"},
        {{"-s", "--password-file=" + fifo, "127.0.0.1:1", "alice"},
         "the password file " + fifo + " holds no password"},
        {{"-s", "--config=" + fifo, "--account=a"}, "the accounts file " + fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions options;
        options.timeoutSeconds = 120; // a hang fails the test; a slow machine does not
        const RunResult run = runMailbroom(c.args, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

TEST(StandardDescriptors, ClosedOnesNeverLeadToTheServer) {
    // Started with a standard descriptor closed, the program must not let the socket take its
    // number: printed lines would go to the server as commands.
    for (const std::string redirection : {">&-", "<&-", "<&- >&- 2>&-"}) {
        FakePop3Server server("+OK\r\n",
                              mailboxResponder({sampleMessage("a"), sampleMessage("b")}));
        const RunResult run =
            runProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, mailbroomPath(), "-v",
                        "-d", "-ecat >/dev/null", server.address(), "alice", "secret"});
        SCOPED_TRACE(redirection);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(server.received(), (Lines{"CAPA", "USER alice", "PASS secret", "STAT", "TOP 1 0",
                                            "DELE 1", "TOP 2 0", "DELE 2", "QUIT"}));
    }
}
