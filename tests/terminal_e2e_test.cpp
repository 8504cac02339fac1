// Server text on the user's terminal: a greeting or a reply holding escape sequences must not
// drive the terminal, while a pipe (a script, the CGI's web server) still gets the bytes exactly.
// The terminal is a pseudo-terminal the test holds the other end of.
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

// Runs the built mailbroom with `args` on a new pseudo-terminal (standard input, output and error)
// and returns everything it wrote there, with the terminal's CR LF line ends made LF again. Empty
// when no pseudo-terminal can be had. `typed` is typed on the terminal at the start (and shows
// in what is returned, as the terminal echoes it).
std::string runOnTerminal(const std::vector<std::string>& args, const std::string& typed = "") {
    std::vector<std::string> all{mailbroomPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : all)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return "";
    if (!typed.empty() && write(terminal, typed.data(), typed.size()) < 0)
        return "";
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{terminal, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(terminal, chunk, sizeof chunk);
        if (n <= 0) // EIO once the program has ended and closed its side
            break;
        shown.append(chunk, static_cast<size_t>(n));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(terminal);
    for (size_t at; (at = shown.find("\r\n")) != std::string::npos;)
        shown.erase(at, 1);
    return shown;
}

// A greeting that retitles the window and clears the screen, and a login refusal that rings the
// bell and moves the cursor with a C1 control.
const std::vector<std::string> kHostileScript = {"+OK \x1b]0;owned\x07\x1b[2J ready\r\n", "+OK\r\n",
                                                 "-ERR \x07no \xc2\x9b"
                                                 "2J\r\n"};

} // namespace

TEST(TerminalEscapes, ServerTextOnATerminalShowsItsControlsInsteadOfObeyingThem) {
    FakePop3Server server(kHostileScript);
    const std::string shown = runOnTerminal({"-v", "-s", server.address(), "alice", "pw"});
    if (shown.empty())
        GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(shown, "127.0.0.1 = 127.0.0.1\n"
                     "Banner: +OK \\x1b]0;owned\\x07\\x1b[2J ready\n"
                     "login failed: -ERR \\x07no \\xc2\\x9b2J\n");
}

TEST(TerminalEscapes, ServerTextThroughAPipeStaysByteForByte) {
    FakePop3Server server(kHostileScript);
    const RunResult run = runMailbroom({"-v", "-s", server.address(), "alice", "pw"});
    EXPECT_EQ(run.out, "127.0.0.1 = 127.0.0.1\n"
                       "Banner: +OK \x1b]0;owned\x07\x1b[2J ready\r\n"
                       "login failed: -ERR \x07no \xc2\x9b"
                       "2J\r\n");
    EXPECT_EQ(run.exitStatus, 3);
}

// A run of several accounts prints what each account's process wrote to a pipe: on a terminal
// the server text in it is shown escaped, as a single run shows it; through a pipe it stays as
// it came. The two accounts meet the same hostile server.
TEST(TerminalEscapes, AccountsOutputOnATerminalShowsItsControlsInsteadOfObeyingThem) {
    ScratchDir scratch("terminal-accounts");
    FakePop3Server first(kHostileScript), second(kHostileScript);
    std::string file;
    for (const FakePop3Server* server : {&first, &second})
        file += std::string("[") + (server == &first ? "a" : "b") + "]\nserver = \"" +
                server->address() +
                "\"\nuser = \"u\"\npassword-command = \"echo pw\"\nmode = \"status\"\n";
    const std::string config = "--config=" + scratch.write("accounts.toml", file);
    const std::string shown = runOnTerminal({config, "--all-accounts"});
    if (shown.empty())
        GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(shown, "[a] login failed: -ERR \\x07no \\xc2\\x9b2J\n"
                     "[b] login failed: -ERR \\x07no \\xc2\\x9b2J\n"
                     "a: exit status 3\n"
                     "b: exit status 3\n");
}

// A password command runs in a process group of its own (so that all of it can be killed at its
// time limit); lent the terminal while it runs, it can still ask there, as a helper without an
// agent asks for a passphrase. Without the loan it would be stopped (SIGTTIN) by its read.
TEST(TerminalEscapes, APasswordCommandMayAskOnTheTerminal) {
    FakePop3Server server("+OK\r\n", mailboxResponder(std::vector<std::string>{}));
    const std::string shown = runOnTerminal(
        {"-s", "--max-time=10", "--password-command=read -r typed </dev/tty; echo \"$typed\"",
         server.address(), "alice"},
        "typed-secret\n");
    if (shown.empty())
        GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(shown, "typed-secret\nFound 0 messages in mailbox\n");
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{"USER alice", "PASS typed-secret", "STAT", "QUIT"}));
}

TEST(TerminalEscapes, ARefusedListIsShownEscapedAsEveryOtherRefusal) {
    // --larger-than asks for the sizes; the refusal clears the screen if obeyed.
    FakePop3Server server({"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 500\r\n",
                           "-ERR \x1b[2J\x1b]0;owned\x07 busy\r\n", "+OK\r\n"});
    const std::string shown =
        runOnTerminal({"-d", "--larger-than=1", server.address(), "alice", "pw"});
    if (shown.empty())
        GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(shown, "Filtering 1 messages in mailbox: --larger-than=1\n"
                     "LIST failed: -ERR \\x1b[2J\\x1b]0;owned\\x07 busy\n");
}

TEST(TerminalEscapes, ServerInfoShowsEveryCapabilityEscaped) {
    // A greeting and a capability that retitle the window if obeyed, and a C1 control.
    FakePop3Server server({"+OK \x1b]0;owned\x07 ready\r\n",
                           "+OK\r\nUSER\r\nX-ODD \x1b[2J\xc2\x9b"
                           "2J\r\n.\r\n",
                           "+OK bye\r\n"});
    const std::string shown = runOnTerminal({"--server-info", server.address()});
    if (shown.empty())
        GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(shown, "Greeting: +OK \\x1b]0;owned\\x07 ready\n"
                     "Capability: USER\n"
                     "Capability: X-ODD \\x1b[2J\\xc2\\x9b2J\n");
}
