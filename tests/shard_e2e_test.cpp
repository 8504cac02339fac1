// Shards of an accounts file, end to end: several runs at once, each with its own --shard of one
// file, between them run every account exactly once; auto/N takes the shard from the variable a
// Kubernetes Indexed Job sets, and refuses to guess without it.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>

namespace {

using Lines = std::vector<std::string>;

// FNV-1a 64 of the name modulo `count`, as the manual page states it, written out apart from the
// program's own.
int statedShard(const std::string& name, int count) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : name)
        hash = (hash ^ c) * 0x100000001b3ULL;
    return static_cast<int>(hash % static_cast<uint64_t>(count));
}

constexpr int kShards = 3;

class ShardTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Dovecot::available())
            GTEST_SKIP() << "dovecot is not installed (scripts/install-deps.sh installs it)";
        dovecot = std::make_unique<Dovecot>();
        // Nine accounts, each its own mailbox; the names fall two or more to each of the three
        // shards, so that every shard's run prints its lines with the accounts' names. The last
        // empties alice's mailbox, which holds two messages.
        for (int i = 0; i < 9; ++i) {
            const std::string name = "acct-" + std::to_string(i);
            const std::string user = i == 8 ? Dovecot::kUser : "user" + std::to_string(i);
            if (i != 8)
                dovecot->addUser(user);
            names.push_back(name);
            file += "[" + name + "]\nserver = \"" + dovecot->address() + "\"\nuser = \"" + user +
                    "\"\npassword-env = \"PW\"\nmode = \"" + (i == 8 ? "delete" : "status") +
                    "\"\n";
        }
        dovecot->seed({sampleMessage("one"), sampleMessage("two")});
        config = "--config=" + scratch.write("accounts.toml", file);
    }

    RunResult run(Lines flags, std::map<std::string, std::string> env = {}) {
        flags.insert(flags.begin(), config);
        env["PW"] = Dovecot::kPassword;
        env["XDG_RUNTIME_DIR"] = scratch.path();
        return runMailbroom(flags, RunOptions{env, ""});
    }

    // What the shard `index` prints: its accounts' lines, in the file's order.
    std::string expectedOutput(int index) const {
        std::string out;
        for (const std::string& name : names)
            if (statedShard(name, kShards) == index)
                out += "[" + name + "] " +
                       (name == "acct-8" ? "Deleting 2 messages in mailbox\n"
                                         : "Found 0 messages in mailbox\n");
        return out;
    }

    ScratchDir scratch{"shard-e2e"};
    std::unique_ptr<Dovecot> dovecot;
    std::vector<std::string> names;
    std::string file;
    std::string config;
};

} // namespace

// The three shards at once, as three machines or pods would run them: each runs the accounts the
// stated hash gives it, so that between them every account runs once (alice's mailbox is emptied
// by exactly one of them), and none waits for or trips over another.
TEST_F(ShardTest, ShardsRunAtOnceRunEachAccountOnce) {
    for (int i = 0; i < kShards; ++i)
        ASSERT_NE(expectedOutput(i).find("\n["), std::string::npos) << "shard " << i << " has "
                                                                    << "fewer than two accounts";
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < kShards; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            return run({"--all-accounts", "--parallel=2",
                        "--shard=" + std::to_string(i) + "/" + std::to_string(kShards)});
        }));
    for (int i = 0; i < kShards; ++i) {
        const RunResult result = runs[i].get();
        EXPECT_EQ(result.exitStatus, 0) << i << result.err;
        EXPECT_EQ(result.out, expectedOutput(i)) << "shard " << i;
        EXPECT_EQ(result.err, "") << "shard " << i;
    }
    EXPECT_TRUE(dovecot->messages().empty());
}

// auto/N takes the shard from JOB_COMPLETION_INDEX; without it, or with a value that names no
// shard, nothing runs and the status is 1.
TEST_F(ShardTest, AutoTakesTheJobCompletionIndex) {
    const struct {
        const char* name;
        std::optional<std::string> index; // JOB_COMPLETION_INDEX; nullopt: not set
        int status;
        std::string err; // the whole standard error
    } cases[] = {
        // Not in an Indexed Job.
        {"unset", std::nullopt, 1,
         ": --shard=auto/3 takes the shard from JOB_COMPLETION_INDEX, which is not set\n"},
        // Not a number.
        {"word", "one", 1,
         ": --shard=auto/3 takes the shard from JOB_COMPLETION_INDEX, which is not a number "
         "from 0 to 2\n"},
        // One past the last shard.
        {"too high", "3", 1,
         ": --shard=auto/3 takes the shard from JOB_COMPLETION_INDEX, which is not a number "
         "from 0 to 2\n"},
        // A sign.
        {"negative", "-1", 1,
         ": --shard=auto/3 takes the shard from JOB_COMPLETION_INDEX, which is not a number "
         "from 0 to 2\n"},
        // The shard that holds alice's account: it empties her mailbox.
        {"holds alice", std::to_string(statedShard("acct-8", kShards)), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env;
        if (c.index)
            env["JOB_COMPLETION_INDEX"] = *c.index;
        const RunResult result = run({"--all-accounts", "--shard=auto/3"}, env);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.err, c.status == 0 ? "" : mailbroomPath() + c.err);
        if (c.status == 0)
            EXPECT_EQ(result.out, expectedOutput(std::stoi(*c.index)));
        else
            EXPECT_EQ(result.out, "");
        EXPECT_EQ(dovecot->messages().size(), c.status == 0 ? 0u : 2u);
    }
}

// --shard with --account keeps the named accounts of its shard only; a shard that keeps none
// runs nothing and ends with 0. --jitter=0 does not wait. A shard names the account before each
// line even when it holds one: a pod's log says whose lines they are.
TEST_F(ShardTest, ShardNarrowsTheNamedAccounts) {
    const int aliceShard = statedShard("acct-8", kShards);
    const std::string other = std::to_string((aliceShard + 1) % kShards) + "/3";
    RunResult result = run({"--account=acct-8", "--jitter=0", "--shard=" + other});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dovecot->messages().size(), 2u);
    result =
        run({"--account=acct-8", "--jitter=1", "--shard=" + std::to_string(aliceShard) + "/3"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "[acct-8] Deleting 2 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}

// Shards and jitter belong to accounts runs: a run of the server named on the command line
// refuses them before it connects.
TEST(ShardCommandLine, ShardAndJitterNeedAccounts) {
    std::atomic<bool> connected = false;
    FakePop3Server server("+OK ready\r\n", [&](const std::string&) {
        connected = true;
        return std::nullopt;
    });
    for (const char* flag : {"--shard=0/2", "--shard=auto/2", "--jitter=5"}) {
        const RunResult result = runMailbroom({flag, "-s", server.address(), "alice", "secret"},
                                              RunOptions{{{"JOB_COMPLETION_INDEX", "0"}}, ""});
        EXPECT_EQ(result.exitStatus, 1) << flag;
        EXPECT_EQ(result.err,
                  mailbroomPath() +
                      ": --shard and --jitter go with --account or --all-accounts (see --help)\n")
            << flag;
    }
    EXPECT_FALSE(connected);
}
