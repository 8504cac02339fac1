// The accounts file as cron runs it: several mailboxes of a real Dovecot in one run.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "left_behind.h"
#include "loopback.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AccountsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        dovecot = std::make_unique<Dovecot>();
        dovecot->addUser("bob");
        dovecot->addUser("carol");
        dovecot->seed({sampleMessage("one"), sampleMessage("two")});
    }

    // An account of the test's Dovecot, its password in the variable `passwordVariable`.
    std::string account(const std::string& name, const std::string& user, const char* mode,
                        const char* passwordVariable = "PW") {
        return "[" + name + "]\nserver = \"" + dovecot->address() + "\"\nuser = \"" + user +
               "\"\npassword-env = \"" + passwordVariable + "\"\nmode = \"" + mode + "\"\n";
    }

    RunResult run(const std::string& file, std::vector<std::string> flags) {
        flags.insert(flags.begin(), "--config=" + scratch.write("accounts.toml", file, 0600));
        RunOptions options;
        options.env = {{"PW", Dovecot::kPassword}, {"WRONG", "not the password"}};
        return runMailbroom(flags, options);
    }

    ScratchDir scratch{"accounts-e2e"};
    std::unique_ptr<Dovecot> dovecot;
};

} // namespace

// Three users, one with a wrong password, all at once: the others are done, the output comes
// whole in the file's order whatever order the children end in, the status is the highest.
TEST_F(AccountsTest, AllAccountsInParallelKeepTheFilesOrder) {
    const std::string file = account("zed", "carol", "status") +
                             account("alice", Dovecot::kUser, "delete") +
                             account("bob", "bob", "status", "WRONG");
    // The second run finds only the message seeded for it.
    for (const auto& [parallel, count] : {std::pair{"--parallel=3", "3"}, {"--parallel=1", "1"}}) {
        dovecot->seed({sampleMessage("three")});
        const RunResult result = run(file, {"--all-accounts", parallel});
        EXPECT_EQ(result.exitStatus, 3) << parallel << result.err;
        EXPECT_EQ(result.out, std::string("[zed] Found 0 messages in mailbox\n") +
                                  "[alice] Deleting " + count + " messages in mailbox\n" +
                                  "[bob] login failed: -ERR [AUTH] Authentication failed.\r\n")
            << parallel;
        EXPECT_EQ(result.err, "zed: exit status 0\nalice: exit status 0\nbob: exit status 3\n")
            << parallel;
        EXPECT_TRUE(dovecot->messages().empty()) << parallel;
    }
}

// Accounts run one after another in one worker: all that an account held (the mailbox's lock, the
// connection, standard output turned aside for a report) is let go when it ends, so the next one
// can take the same mailbox and print as it should.
TEST_F(AccountsTest, OneWorkerRunsTwoAccountsOfOneMailboxInTurn) {
    const std::string file =
        account("count", Dovecot::kUser, "status") + account("empty", Dovecot::kUser, "delete");
    const RunResult result = run(file, {"--all-accounts", "--parallel=1"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "[count] Found 2 messages in mailbox\n"
                          "[empty] Deleting 2 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());

    dovecot->seed({sampleMessage("three")});
    const RunResult report = run(file, {"--all-accounts", "--parallel=1", "--report=json"});
    EXPECT_EQ(report.exitStatus, 0) << report.err;
    const size_t count = report.out.find("\"account\":\"count\"");
    EXPECT_NE(count, std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\"account\":\"empty\"", count), std::string::npos) << report.out;
    EXPECT_TRUE(dovecot->messages().empty());
}

// Two accounts of one mailbox under --parallel: the pool runs the second after the first has
// ended, so neither finds the other holding the mailbox's lock (exit status 6), while the account
// of another mailbox runs beside them. Three runs, as a timer would start them.
TEST_F(AccountsTest, AccountsOfOneMailboxTakeTurnsUnderParallel) {
    const std::string file = account("count", Dovecot::kUser, "status") +
                             account("bob", "bob", "status") +
                             account("empty", Dovecot::kUser, "delete");
    for (int run = 0; run < 3; ++run) {
        dovecot->seed({sampleMessage("again")});
        const RunResult result = this->run(file, {"--all-accounts", "--parallel=2"});
        EXPECT_EQ(result.exitStatus, 0) << run << result.err;
        EXPECT_EQ(result.err, "") << run;
        EXPECT_NE(result.out.find("[count] Found "), std::string::npos) << run << result.out;
        EXPECT_NE(result.out.find("[empty] Deleting "), std::string::npos) << run << result.out;
        EXPECT_TRUE(dovecot->messages().empty()) << run;
    }
}

// One account runs as the command line does: no prefix, no summary; -s on the command line
// overrides the file's "delete", so nothing is deleted.
TEST_F(AccountsTest, OneAccountRunsAsTheCommandLineDoes) {
    const std::string file =
        account("alice", Dovecot::kUser, "delete") + account("bob", "bob", "status");
    const RunResult result = run(file, {"-s", "--account", "alice"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "Found 2 messages in mailbox\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dovecot->messages().size(), 2u);
}

// --match on the command line narrows a "delete" account to the messages it selects, and a
// "match" in the file does the same; only the selected message goes.
TEST_F(AccountsTest, HeaderRulesFromTheCommandLineOrTheFileSelect) {
    for (const auto& [flag, key] :
         {std::pair<std::string, std::string>{"--match=^Subject: one$", ""},
          {"", "match = [\"^Subject: two$\"]\n"}}) {
        const std::string file = account("alice", Dovecot::kUser, "delete") + key;
        const size_t before = dovecot->messages().size();
        std::vector<std::string> flags = {"--account=alice"};
        if (!flag.empty())
            flags.push_back(flag);
        const RunResult result = run(file, flags);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(dovecot->messages().size(), before - 1) << flag << key << result.out;
    }
}

// The whole file is checked before anything connects: a fault in the last account stops the
// first one from deleting anything.
TEST_F(AccountsTest, AFaultAnywhereInTheFileRunsNothing) {
    struct Case {
        std::string tail; // appended after a good account that deletes
        std::vector<std::string> flags;
        std::string err; // found in the error output
    };
    const Case cases[] = {
        // A key the program does not know, in an account not even chosen.
        {"[other]\nserver = \"h\"\nuser = \"u\"\nmdoe = \"status\"\n",
         {"--account=alice"},
         "/accounts.toml:9: account \"other\": unknown key \"mdoe\" (did you mean mode?)\n"},
        // An account that cannot run: no password source.
        {"[other]\nserver = \"h\"\nuser = \"u\"\nmode = \"status\"\n",
         {"--all-accounts"},
         "account other: needs one of password-file, password-env and password-command\n"},
        // A name the file does not have.
        {"", {"--account=alice", "--account=nobody"}, "no account nobody in "},
    };
    for (const auto& c : cases) {
        const RunResult result = run(account("alice", Dovecot::kUser, "delete") + c.tail, c.flags);
        EXPECT_EQ(result.exitStatus, 1) << c.tail;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_EQ(dovecot->messages().size(), 2u) << c.tail;
    }
}

// `kill` of a run of several accounts (cron's job being stopped) ends the accounts that run: the
// child is gone when the run ends, by the same signal, and no later account starts. The first
// account's password command notes its own mailbroom's process and sends SIGTERM to the parent;
// its server never greets, so a child left running would wait there for minutes.
TEST(AccountsSignalTest, AnEndingSignalEndsTheRunningAccountsToo) {
    ScratchDir scratch("accounts-signal");
    FakePop3Server silent("", [](const std::string&) { return std::nullopt; });
    const std::string childFile = scratch.path() + "/child";
    const std::string laterFile = scratch.path() + "/later";
    const std::string file =
        "[first]\nserver = \"" + silent.address() + "\"\nuser = \"u\"\nmode = \"status\"\n" +
        "password-command = \"echo $PPID >" + childFile +
        "; kill -TERM $(cut -d' ' -f4 /proc/$PPID/stat); echo pw\"\n" + "[later]\nserver = \"" +
        silent.address() + "\"\nuser = \"u\"\nmode = \"status\"\n" + "password-command = \"touch " +
        laterFile + "; echo pw\"\n";
    const RunResult result = runMailbroom(
        {"--config=" + scratch.write("accounts.toml", file), "--all-accounts", "--parallel=1"});
    EXPECT_EQ(result.signal, SIGTERM) << result.out << result.err;
    EXPECT_FALSE(result.timedOut);
    std::ifstream noted(childFile);
    pid_t child = 0;
    ASSERT_TRUE(noted >> child) << "the first account's password command did not run";
    EXPECT_NE(kill(child, 0), 0) << "the account's process outlived the run";
    EXPECT_FALSE(std::filesystem::exists(laterFile)) << "an account started after the signal";
}

namespace {

// An accounts file of one account per server, `keys` added to each; the accounts are named a, b...
std::string accountsOf(const std::vector<const FakePop3Server*>& servers, const std::string& keys) {
    std::string file;
    char name = 'a';
    for (const FakePop3Server* server : servers)
        file += std::string("[") + name++ + "]\nserver = \"" + server->address() +
                "\"\nuser = \"u\"\n" + keys;
    return file;
}

// The environment blocks of every running mailbroom whose command line holds `marker` (a run of
// several accounts: the first process and its account children), as any process of the same
// user (or root) reads them.
std::vector<std::string> environsOfRunningPrograms(const std::string& marker) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string words{std::istreambuf_iterator<char>(cmdline), {}};
        if (words.rfind(mailbroomPath(), 0) != 0 || words.find(marker) == std::string::npos)
            continue;
        std::ifstream block(entry.path() / "environ");
        found.emplace_back(std::istreambuf_iterator<char>(block), std::istreambuf_iterator<char>());
    }
    return found;
}

} // namespace

// An account ends when its process ends. A filter that leaves a job in the background (which
// holds the account's output pipes) does not hold the run past its --max-time: the job is killed
// with the account's process group, and what the account printed is kept. The job would run for
// a quarter of an hour: a run that waited for it is a run the runner gives up on, however fast or
// slow the machine.
TEST(AccountsProcessTest, AnAccountEndsWithItsProcessAndWhatItLeftRunningIsKilled) {
    ScratchDir scratch("accounts-process");
    LeftBehind left(scratch);
    auto boxA = std::make_shared<FakeMailbox>(), boxB = std::make_shared<FakeMailbox>();
    boxA->messages = boxB->messages = {sampleMessage("keep me")};
    FakePop3Server a("+OK\r\n", mailboxResponder(boxA)), b("+OK\r\n", mailboxResponder(boxB));
    const std::string file =
        accountsOf({&a, &b}, "password-command = \"echo pw\"\nmode = \"delete\"\nmax-time = 5\n"
                             "filter = 'cat >/dev/null; echo judged; sleep 1000 & echo $! >>" +
                                 left.path() + "; exit 1'\n");
    RunOptions options;
    options.timeoutSeconds = 60; // a hang guard, far below the job's 1000 s
    const RunResult result = runMailbroom(
        {"--config=" + scratch.write("accounts.toml", file), "--all-accounts", "--parallel=2"},
        options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("[a] judged\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[b] judged\n"), std::string::npos) << result.out;
    EXPECT_EQ(left.pids().size(), 2u);
    EXPECT_TRUE(left.allEnded());
    EXPECT_TRUE(boxA->removed.empty() && boxB->removed.empty());
}

// The first process of a run of several accounts wipes a --password-env value from its
// environment block at the start, as a single run does, before any account starts: it lives for
// the whole run. Each server looks at every process of the run when the login reaches it.
TEST(AccountsProcessTest, ThePasswordFromTheEnvironmentIsInNoBlockOfTheRun) {
    ScratchDir scratch("accounts-environ");
    const std::string marker = scratch.path();
    std::vector<std::string> blocks;
    std::mutex seen;
    const auto responder = [&](const std::string& line) -> std::optional<std::string> {
        if (line == "USER u") {
            const std::vector<std::string> now = environsOfRunningPrograms(marker);
            const std::lock_guard lock(seen);
            blocks.insert(blocks.end(), now.begin(), now.end());
        }
        return line == "STAT" ? "+OK 0 0\r\n" : "+OK\r\n";
    };
    FakePop3Server a("+OK\r\n", responder), b("+OK\r\n", responder);
    const std::string file = accountsOf({&a, &b}, "password-env = \"PW\"\nmode = \"status\"\n");
    RunOptions options;
    options.env["PW"] = "very-secret-word";
    const RunResult result = runMailbroom(
        {"--config=" + scratch.write("accounts.toml", file), "--all-accounts"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(a.received(),
              (std::vector<std::string>{"USER u", "PASS very-secret-word", "STAT", "QUIT"}));
    b.received(); // both connections have ended: the responders have run
    ASSERT_GE(blocks.size(), 4u) << "the run's processes were not found"; // two at each login
    for (const std::string& block : blocks) {
        EXPECT_EQ(block.find("very-secret-word"), std::string::npos);
        EXPECT_NE(block.find("PW="), std::string::npos); // the name's place is still there
    }
}

// A filter of one account that reads the memory of its worker (as any process of the same user
// may try) finds no other account's password there: each worker wipes the passwords it was forked
// with and is handed only that of the account it runs, and wipes it when the account ends. One
// worker running both accounts in turn, and a worker each. The filter finds its own account's
// password, which shows that it did read the worker; where the worker is closed to it (a user
// other than root: the worker is not dumpable), it reads nothing, which is as good.
TEST(AccountsProcessTest, AFilterFindsNoOtherAccountsPasswordInItsWorker) {
    ScratchDir scratch("accounts-memory");
    const std::string found = scratch.path() + "/found";
    const std::string script = scratch.write("read-worker.py", R"PY(
import os, re, sys
# Named backwards, so that the filter's command line in the worker's memory holds neither.
wanted = {"own": ("PW_B", os.environ["OWN"][::-1]), "other": ("PW_A", os.environ["OTHER"][::-1])}
def holds(block, name, word):
    """Whether `block` holds `word` other than as NAME=word: the sanitizers' runtime keeps a copy
    of the environment block as it was before the program started, which is none of ours (the
    program wipes the block itself, as another test shows)."""
    at = block.find(word.encode())
    while at >= 0:
        if not block[:at].endswith((name + "=").encode()):
            return True
        at = block.find(word.encode(), at + 1)
    return False
pid = os.getppid()  # up to the nearest mailbroom: the worker that runs this account
while pid > 1:
    try:
        if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "mailbroom":
            break
    except OSError:
        pass
    pid = int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1])
seen = set()
try:
    regions = open("/proc/%d/maps" % pid).read().splitlines()
    memory = open("/proc/%d/mem" % pid, "rb", buffering=0)
except OSError:
    regions, memory = [], None
piece, most = 1 << 24, 1 << 30  # the sanitizers' shadow is larger than any heap
for region in regions:
    fields = region.split()
    start, end = (int(x, 16) for x in fields[0].split("-"))
    if "r" not in fields[1] or end - start > most:
        continue
    at, tail = start, b""
    while at < end:
        try:
            memory.seek(at)
            block = tail + memory.read(min(piece, end - at))
        except OSError:
            break
        for name, (variable, word) in wanted.items():
            if holds(block, variable, word):
                seen.add(name)
        tail, at = block[-64:], at + piece
with open(sys.argv[1], "a") as out:
    out.write(("read " if memory else "closed ") + " ".join(sorted(seen)) + "\n")
sys.exit(1)
)PY");
    for (const char* parallel : {"--parallel=1", "--parallel=2"}) {
        std::filesystem::remove(found);
        auto boxA = std::make_shared<FakeMailbox>(), boxB = std::make_shared<FakeMailbox>();
        boxA->messages = boxB->messages = {sampleMessage("keep me")};
        FakePop3Server a("+OK\r\n", mailboxResponder(boxA)), b("+OK\r\n", mailboxResponder(boxB));
        const std::string file =
            "[a]\nserver = \"" + a.address() + "\"\nuser = \"u\"\npassword-env = \"PW_A\"\n" +
            "mode = \"status\"\n[b]\nserver = \"" + b.address() +
            "\"\nuser = \"u\"\npassword-env = \"PW_B\"\nmode = \"delete\"\n" +
            "filter = \"OWN=2-drow-ovarb OTHER=1-drow-ahpla /usr/bin/python3 " + script + " " +
            found + "\"\n";
        RunOptions options;
        options.env["PW_A"] = "alpha-word-1";
        options.env["PW_B"] = "bravo-word-2";
        const RunResult result = runMailbroom(
            {"--config=" + scratch.write("accounts.toml", file), "--all-accounts", parallel},
            options);
        EXPECT_EQ(result.exitStatus, 0) << parallel << result.err;
        std::ifstream said(found);
        std::string line;
        ASSERT_TRUE(std::getline(said, line)) << parallel << " the filter did not run";
        EXPECT_TRUE(line == "read own" || line == "closed ") << parallel << ": " << line;
        EXPECT_TRUE(boxB->removed.empty());
    }
}

namespace {

// The JSON Lines of a report, each line an object.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line, nullptr, false));
    return objects;
}

// The run object of `account` in a report; null when there is none.
nlohmann::json runObjectOf(const std::vector<nlohmann::json>& objects, const std::string& account) {
    for (const nlohmann::json& object : objects)
        if (object.value("type", "") == "run" && object.value("account", "") == account)
            return object;
    return nullptr;
}

// A server that greets, then holds the first line it gets unanswered until it is let go (or a
// minute has passed, so that a test that failed still ends): a mailbox that hangs after the
// greeting.
class HungServer {
  public:
    HungServer()
        : server_("+OK\r\n", [this](const std::string&) -> std::optional<std::string> {
              std::unique_lock lock(mutex_);
              reached_ = true;
              released_.wait_for(lock, std::chrono::minutes(1), [this] { return let_; });
              return std::nullopt;
          }) {}
    ~HungServer() { letGo(); }
    HungServer(const HungServer&) = delete;
    HungServer& operator=(const HungServer&) = delete;

    const FakePop3Server& server() const { return server_; }
    // Whether a client reached it and sent a line.
    bool reached() {
        const std::lock_guard lock(mutex_);
        return reached_;
    }
    void letGo() {
        {
            const std::lock_guard lock(mutex_);
            let_ = true;
        }
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool reached_ = false, let_ = false;
    FakePop3Server server_; // last: its thread is stopped before the rest goes
};

} // namespace

// --run-max-time bounds the run of accounts as a whole, whatever each account's --max-time: three
// accounts whose servers hang after the greeting, two at once. The two that started end at the
// bound, saying so; the third never starts, and says that too, with its own JSON run object. The
// run ends near the bound (generously: the sanitizers on a loaded core are slow), where before
// each account waited out its own limit one after another.
TEST(AccountsProcessTest, TheRunOfAccountsEndsAtItsBound) {
    ScratchDir scratch("accounts-bound");
    HungServer a, b, c;
    const std::string file =
        accountsOf({&a.server(), &b.server(), &c.server()},
                   "password-env = \"PW\"\nmode = \"status\"\ntimeout = 60\nmax-time = 60\n");
    RunOptions options;
    options.env["PW"] = "pw";
    options.timeoutSeconds = 120;
    const auto before = std::chrono::steady_clock::now();
    const RunResult result =
        runMailbroom({"--config=" + scratch.write("accounts.toml", file), "--all-accounts",
                      "--parallel=2", "--run-max-time=4", "--report=json"},
                     options);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(result.timedOut);
    EXPECT_LT(took, std::chrono::seconds(4 + 30)) << "the run outlasted its bound";
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_TRUE(a.reached() && b.reached()) << result.err;
    EXPECT_FALSE(c.reached()) << "an account started after the bound";
    const std::string bound = "the run of accounts is limited to 4 seconds (--run-max-time)";
    for (const char* name : {"[a] ", "[b] "}) {
        const size_t line = result.err.find(name);
        ASSERT_NE(line, std::string::npos) << result.err;
        EXPECT_NE(result.err.substr(line, result.err.find('\n', line) - line).find(bound),
                  std::string::npos)
            << result.err;
    }
    EXPECT_NE(result.err.find("[c] " + mailbroomPath() + ": not started: " + bound + "\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("c: exit status 2\n"), std::string::npos) << result.err;
    const nlohmann::json runOfC = runObjectOf(jsonLines(result.out), "c");
    ASSERT_TRUE(runOfC.is_object()) << result.out;
    EXPECT_EQ(runOfC["outcome"], "not-started");
    EXPECT_EQ(runOfC["exitStatus"], 2);
    EXPECT_EQ(runOfC["deleted"], 0);
    for (const char* name : {"a", "b"})
        EXPECT_EQ(runObjectOf(jsonLines(result.out), name)["exitStatus"], 2) << name;
}

// An account whose worker crashes (here its filter aborts it with SIGABRT, which the sanitizers
// leave to the kernel as they do not SIGSEGV) still has its run object
// in the report, with the outcome "crashed", exit status 255 and what it did unknown, after the
// message objects it wrote; standard error says what happened; the next account runs in a new
// worker as usual. Without a report the line on standard error is the same.
TEST(AccountsProcessTest, ACrashedWorkersAccountIsReportedAsCrashed) {
    ScratchDir scratch("accounts-crash");
    for (const bool json : {true, false}) {
        auto boxA = std::make_shared<FakeMailbox>(), boxB = std::make_shared<FakeMailbox>();
        boxA->messages = {sampleMessage("kept"), sampleMessage("crash here")};
        boxB->messages = {sampleMessage("gone")};
        FakePop3Server a("+OK\r\n", mailboxResponder(boxA)), b("+OK\r\n", mailboxResponder(boxB));
        const std::string file =
            "[a]\nserver = \"" + a.address() + "\"\nuser = \"u\"\npassword-env = \"PW\"\n" +
            "mode = \"delete\"\nfilter = \"grep -q crash && kill -ABRT $PPID; exit 1\"\n" +
            "[b]\nserver = \"" + b.address() + "\"\nuser = \"u\"\npassword-env = \"PW\"\n" +
            "mode = \"delete\"\n";
        std::vector<std::string> flags = {"--config=" + scratch.write("accounts.toml", file),
                                          "--all-accounts", "--parallel=1"};
        if (json)
            flags.push_back("--report=json");
        RunOptions options;
        options.env["PW"] = "pw";
        const RunResult result = runMailbroom(flags, options);
        EXPECT_EQ(result.exitStatus, 255) << json << result.err;
        EXPECT_NE(result.err.find("[a] " + mailbroomPath() +
                                  ": the account's worker crashed: killed by signal 6 "
                                  "(Aborted); what it did is not known (exit status 255)\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("a: exit status 255\nb: exit status 0\n"), std::string::npos)
            << result.err;
        EXPECT_TRUE(boxA->removed.empty()) << "no QUIT, nothing deleted";
        EXPECT_EQ(boxB->removed, (std::set<int>{1}));
        if (!json)
            continue;
        const std::vector<nlohmann::json> objects = jsonLines(result.out);
        // a's run; b's message and run. A deleting run holds its message objects until QUIT
        // has told what became of them, so a worker that crashed before leaves none.
        ASSERT_EQ(objects.size(), 3u) << result.out;
        const nlohmann::json& runOfA = objects[0];
        EXPECT_EQ(runOfA, runObjectOf(objects, "a")) << result.out;
        EXPECT_EQ(runOfA["outcome"], "crashed");
        EXPECT_EQ(runOfA["exitStatus"], 255);
        for (const char* unknown :
             {"selected", "deleted", "marked", "committed", "counted", "kept"})
            EXPECT_TRUE(runOfA[unknown].is_null()) << unknown;
        EXPECT_EQ(runObjectOf(objects, "b")["outcome"], "completed");
    }
}

// The run's bound is refused where it cannot hold, before anything connects: on a run of one
// mailbox (its --max-time bounds it), and with a --jitter that would sleep it all away.
TEST(AccountsProcessTest, TheRunsBoundIsRefusedWhereItCannotHold) {
    ScratchDir scratch("accounts-bound-refused");
    std::atomic<bool> connected = false;
    FakePop3Server server("+OK ready\r\n", [&](const std::string&) {
        connected = true;
        return std::nullopt;
    });
    const std::string config =
        "--config=" + scratch.write("accounts.toml", accountsOf({&server}, "password-env = "
                                                                           "\"PW\"\n"));
    const struct {
        std::vector<std::string> args;
        std::string err; // after the program's name
    } cases[] = {
        {{"--run-max-time=5", "-s", server.address(), "u", "pw"},
         ": --run-max-time goes with --account or --all-accounts; a run of one mailbox takes "
         "--max-time (see --help)\n"},
        {{config, "--all-accounts", "--jitter=5", "--run-max-time=5"},
         ": --jitter=5 would leave no time of --run-max-time=5, against which it counts: make it "
         "shorter (see --help)\n"},
        {{config, "--all-accounts", "--run-max-time=86401"},
         ": --run-max-time needs a number of seconds from 0 to 86400 (see --help)\n"},
    };
    for (const auto& c : cases) {
        const RunResult result = runMailbroom(c.args, RunOptions{{{"PW", "pw"}}, ""});
        EXPECT_EQ(result.exitStatus, 1) << c.err;
        EXPECT_EQ(result.err, mailbroomPath() + c.err);
    }
    EXPECT_FALSE(connected);
}

// A run of --all-accounts, or of a shard, names the account before each line even when it holds
// only one: a pod's log must say whose lines they are. --account alone runs as the command line.
TEST(AccountsProcessTest, AllAccountsNamesTheOneAccountItHolds) {
    ScratchDir scratch("accounts-one");
    for (const char* chosen : {"--all-accounts", "--account=a"}) {
        FakePop3Server a({"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK 1 10\r\n", "+OK\r\n"});
        const std::string file = accountsOf({&a}, "password-env = \"PW\"\nmode = \"status\"\n");
        RunOptions options;
        options.env["PW"] = "pw";
        const RunResult result =
            runMailbroom({"--config=" + scratch.write("accounts.toml", file), chosen}, options);
        EXPECT_EQ(result.exitStatus, 0) << chosen << result.err;
        EXPECT_EQ(result.out, std::string(chosen) == "--account=a"
                                  ? "Found 1 messages in mailbox\n"
                                  : "[a] Found 1 messages in mailbox\n")
            << chosen;
    }
}

// An accounts file must be a regular file. A FIFO is refused at once, not waited on for a writer
// that may never come; a folder alike.
TEST(AccountsProcessTest, AnAccountsFileThatIsNoRegularFileIsRefusedAtOnce) {
    ScratchDir scratch("accounts-kind");
    const std::string fifo = scratch.path() + "/fifo.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, scratch.path()}) {
        SCOPED_TRACE(path);
        // No writer ever comes: a run that waited on the FIFO would never end by itself, and the
        // runner's limit (a hang guard, not a measure) tells it.
        const RunResult result = runMailbroom({"--config=" + path, "--all-accounts"});
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err,
                  mailbroomPath() + ": the accounts file " + path + " is not a regular file\n");
    }
}

// --print-config shows each chosen account's settings and where each came from, a password only
// as its source, and runs nothing: no connection, no password command, no password read.
TEST(PrintConfigTest, ShowsEachSettingsOriginAndRunsNothing) {
    ScratchDir scratch("print-config");
    // A listener that never accepts: a connection attempt would wait in its queue.
    uint16_t port = 0;
    const int listener = bindLoopback(port, 4, SOCK_NONBLOCK);
    ASSERT_GE(listener, 0);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const std::string ran = scratch.path() + "/ran";
    const std::string file = "[defaults]\n"
                             "password-file = \"~/pw\"\n"
                             "timeout = 60\n"
                             "mode = \"status\"\n"
                             "[work]\n"
                             "server = \"" +
                             at +
                             "\"\n"
                             "user = \"alice\"\n"
                             "timeout = 30\n"
                             "larger-than = \"1k\"\n"
                             "[home]\n"
                             "server = \"" +
                             at +
                             "\"\n"
                             "user = \"bob\"\n"
                             "password-command = \"touch " +
                             ran + "; echo hunter2\"\n";
    RunOptions options;
    options.env = {{"HOME", "/home/tester"}};
    const RunResult result =
        runMailbroom({"--config=" + scratch.write("accounts.toml", file, 0600), "--all-accounts",
                      "--print-config", "-d", "--max-time=9"},
                     options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "[work]\n"
              "server: " +
                  at +
                  " (account)\n"
                  "user: alice (account)\n"
                  "password: from password-file /home/tester/pw (default)\n"
                  "mode: delete (command line)\n"
                  "timeout: 30 (account)\n"
                  "max-time: 9 (command line)\n"
                  "larger-than: 1024 (account)\n"
                  "\n"
                  "[home]\n"
                  "server: " +
                  at +
                  " (account)\n"
                  "user: bob (account)\n"
                  "password: from password-command (the command is not shown) (account)\n"
                  "mode: delete (command line)\n"
                  "timeout: 60 (default)\n"
                  "max-time: 9 (command line)\n");
    EXPECT_EQ(result.out.find("hunter2"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(ran));
    // The shared table is no account to choose.
    const RunResult shared = runMailbroom(
        {"--config=" + scratch.path() + "/accounts.toml", "--account=defaults", "--print-config"},
        options);
    EXPECT_EQ(shared.exitStatus, 1);
    EXPECT_NE(shared.err.find("no account defaults in " + scratch.path() +
                              "/accounts.toml ([defaults] holds the settings every account takes)"),
              std::string::npos)
        << shared.err;
    EXPECT_LT(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0); // nothing connected
    close(listener);
}

// A run of one mailbox from the command line prints one block without a name; the password
// argument is never shown, and a bad command line is still a usage error.
TEST(PrintConfigTest, ACommandLineRunPrintsOneBlock) {
    const RunResult given = runMailbroom(
        {"--print-config", "-s", "-t3", "--auth=plain", "pop3s://pop.example", "alice", "hunter2"});
    EXPECT_EQ(given.exitStatus, 0) << given.err;
    EXPECT_EQ(given.out, "server: pop3s://pop.example (command line)\n"
                         "user: alice (command line)\n"
                         "password: the password argument (command line)\n"
                         "mode: status (command line)\n"
                         "body-lines: 3 (command line)\n"
                         "auth: plain (command line)\n");
    const RunResult fromEnv = runMailbroom(
        {"--print-config", "-d", "--password-env=PW", "--match=^X", "pop.example", "bob"});
    EXPECT_EQ(fromEnv.exitStatus, 0) << fromEnv.err;
    EXPECT_EQ(fromEnv.out, "server: pop.example (command line)\n"
                           "user: bob (command line)\n"
                           "password: from the environment variable PW (command line)\n"
                           "mode: delete (command line)\n"
                           "match: \"^X\" (command line)\n");
    // It connects to nothing, so it needs no password.
    const RunResult noPassword = runMailbroom({"--print-config", "-s", "pop.example", "bob"});
    EXPECT_EQ(noPassword.exitStatus, 0) << noPassword.err;
    EXPECT_EQ(noPassword.out, "server: pop.example (command line)\n"
                              "user: bob (command line)\n"
                              "password: not given, so a run asks for it on a terminal "
                              "(command line)\n"
                              "mode: status (command line)\n");
    const RunResult noMode = runMailbroom({"--print-config", "pop.example", "bob", "pw"});
    EXPECT_EQ(noMode.exitStatus, 1);
    EXPECT_EQ(noMode.out, "");
}
