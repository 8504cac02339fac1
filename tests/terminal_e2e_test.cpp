// Server text on the user's terminal: a greeting or a reply holding escape sequences must not
// drive the terminal, while a pipe (a script, the CGI's web server) still gets the bytes exactly.
// The terminal is a pseudo-terminal the test holds the other end of.
#include "fake_pop3_server.h"
#include "loopback.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>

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
                           "-ERR \x1b[2J\x1b]0;owned\x07 busy\r\n", "+OK\r\n"},
                          FakePop3Server::Capa::Refused);
    const std::string shown =
        runOnTerminal({"-d", "--larger-than=1", server.address(), "alice", "pw"});
    if (shown.empty())
        GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(shown, "Filtering 1 messages in mailbox: --larger-than=1\n"
                     "LIST failed: -ERR \\x1b[2J\\x1b]0;owned\\x07 busy\n");
}

namespace {

// mailbroom on a pseudo-terminal that is its controlling terminal and its standard streams, for
// a test that waits for what it shows, types after that and reads the terminal's mode while the
// program runs and after it has ended: the test holds the terminal's side too.
class TypedRun {
  public:
    explicit TypedRun(const std::vector<std::string>& args) {
        std::vector<std::string> all{mailbroomPath()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(terminal_, TIOCSCTTY, 0);
            const rlimit noCore = {0, 0}; // the signals that dump a core leave none behind
            setrlimit(RLIMIT_CORE, &noCore);
            for (int fd = 0; fd <= 2; ++fd)
                dup2(terminal_, fd);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~TypedRun() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {master_, terminal_})
            if (fd >= 0)
                close(fd);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads what the program shows until it holds `text`; false after 20 s without it.
    bool waitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shown_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            readFor(100);
        }
        return true;
    }

    void type(const std::string& keys) const {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Whether the terminal echoes what is typed, now.
    bool echoes() const {
        termios mode{};
        EXPECT_EQ(tcgetattr(terminal_, &mode), 0);
        return (mode.c_lflag & ECHO) != 0;
    }

    // Waits (20 s at most) for the program to end; its wait status, and all it showed.
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            readFor(50);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
        }
        readFor(0);
        return status_.value_or(-1);
    }

    // What the program showed, CR LF made LF.
    std::string shown() const {
        std::string text = shown_;
        for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.erase(at, 1);
        return text;
    }

  private:
    void readFor(int milliseconds) {
        pollfd entry{master_, POLLIN, 0};
        while (poll(&entry, 1, milliseconds) > 0) {
            char chunk[4096];
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return;
            shown_.append(chunk, static_cast<size_t>(n));
            milliseconds = 0;
        }
    }

    int master_ = -1, terminal_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string shown_;
};

constexpr const char* kPrompt = "Password for alice@127.0.0.1: ";

} // namespace

// Without a password argument nor source, a person at a terminal is asked: the prompt shows,
// nothing typed is echoed, the echo is back afterwards, and the typed password logs in.
TEST(PasswordPrompt, AsksWithoutEchoAndLogsInWithWhatWasTyped) {
    FakePop3Server server("+OK\r\n", mailboxResponder(std::vector<std::string>{}));
    TypedRun run({"-s", server.address(), "alice"});
    if (!run.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(run.waitFor(kPrompt)) << run.shown();
    EXPECT_FALSE(run.echoes());
    run.type("typed secret\n");
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(run.shown(), std::string(kPrompt) + "\nFound 0 messages in mailbox\n");
    EXPECT_TRUE(run.echoes());
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{"USER alice", "PASS typed secret", "STAT", "QUIT"}));
}

// No password typed, or the prompt ended by a signal: nothing is sent, the echo is back, and the
// program says why (exit status 1) or ends as the signal says.
TEST(PasswordPrompt, NoPasswordTypedSendsNothingAndGivesTheEchoBack) {
    struct Case {
        const char* keys; // typed at the prompt
        const char* said; // its line on the terminal after the prompt; null: none
        int signal = 0;   // the signal it ends with; 0: exit status 1
    };
    const Case cases[] = {
        // An empty line.
        {"\n", "no password was typed (an empty line): nothing was sent"},
        // Ctrl-D on the empty line: the end of input.
        {"\x04", "no password was typed (end of input): nothing was sent"},
        // Ctrl-C: the program ends by SIGINT as it would without the prompt.
        {"half\x03", nullptr, SIGINT},
    };
    // A listener that never accepts: a connection attempt would wait in its queue.
    uint16_t port = 0;
    const int listener = bindLoopback(port, 4, SOCK_NONBLOCK);
    ASSERT_GE(listener, 0);
    for (const Case& c : cases) {
        TypedRun run({"-d", "127.0.0.1:" + std::to_string(port), "alice"});
        if (!run.started())
            GTEST_SKIP() << "no pseudo-terminal here";
        ASSERT_TRUE(run.waitFor(kPrompt)) << run.shown();
        run.type(c.keys);
        const int status = run.finish();
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_NE(run.shown().find(c.said), std::string::npos) << run.shown();
        }
        EXPECT_EQ(run.shown().find("half"), std::string::npos) << run.shown();
        EXPECT_TRUE(run.echoes()) << c.keys;
        EXPECT_LT(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << c.keys;
    }
    close(listener);
}

// Every signal whose default action ends the program, sent while the prompt shows: the program
// ends by it as it would without the prompt, and the terminal echoes again.
TEST(PasswordPrompt, EverySignalThatEndsTheProgramGivesTheEchoBack) {
    uint16_t port = 0;
    const int listener = bindLoopback(port, 4, SOCK_NONBLOCK);
    ASSERT_GE(listener, 0);
    for (const int signal :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
          SIGPROF, SIGIO, SIGPWR, SIGSEGV, SIGABRT, SIGRTMIN + 5, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(signal));
        // The sanitizers handle SIGSEGV themselves: a handler the program did not set is left to
        // whoever set it, and theirs ends the program its own way.
        if (kProgramSanitized && signal == SIGSEGV)
            continue;
        TypedRun run({"-d", "127.0.0.1:" + std::to_string(port), "alice"});
        if (!run.started())
            GTEST_SKIP() << "no pseudo-terminal here";
        ASSERT_TRUE(run.waitFor(kPrompt)) << run.shown();
        EXPECT_FALSE(run.echoes());
        kill(run.pid(), signal);
        const int status = run.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(run.echoes());
    }
    EXPECT_LT(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
    close(listener);
}

// A dry run at a terminal ends with what the real run would do, as --summary says it; through a
// pipe (cron, a script) standard error stays as it was.
TEST(DryRunSummary, ShowsOnATerminalOnly) {
    const std::vector<std::string> messages = {sampleMessage("a"), sampleMessage("b")};
    {
        FakePop3Server server("+OK\r\n", mailboxResponder(messages));
        TypedRun run({"-s", "--larger-than=0", server.address(), "alice", "pw"});
        if (!run.started())
            GTEST_SKIP() << "no pseudo-terminal here";
        const int status = run.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(run.shown().find("Would delete 2 of 2 messages"), std::string::npos)
            << run.shown();
    }
    FakePop3Server server("+OK\r\n", mailboxResponder(messages));
    const RunResult piped =
        runMailbroom({"-s", "--larger-than=0", server.address(), "alice", "pw"});
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err, "");
}

// Only a person at a terminal is asked: through a pipe a missing password argument is the usage
// error it always was, word for word.
TEST(PasswordPrompt, AwayFromATerminalTheUsageErrorStays) {
    const RunResult run = runMailbroom({"-s", "127.0.0.1:1", "alice"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("usage: ", 0), 0u) << run.err;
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
