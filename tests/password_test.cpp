#include "left_behind.h"
#include "run_program.h" // endsWithin
#include "scratch_dir.h"
#include "system/password.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A private folder for the password files of one test, removed afterwards.
class PasswordFile : public testing::Test {
  protected:
    std::string write(const std::string& content, mode_t mode = 0600) {
        return scratch.write("pw", content, mode);
    }

    ScratchDir scratch{"password"};
    const std::string& dir = scratch.path();
};

} // namespace

TEST_F(PasswordFile, TakesTheFirstLineWithoutItsLineEnd) {
    const std::string longest(kMaxPasswordFileLine, 'p');
    struct Case {
        std::string content;
        mode_t mode;
        std::string password;
    };
    const Case cases[] = {
        {"secret\n", 0600, "secret"},
        {"secret\r\nsecond line\n", 0600, "secret"}, // a CRLF file; only the first line counts
        {"secret", 0400, "secret"},                  // no line end at all; read-only is fine
        {" blanks stay \n", 0600, " blanks stay "},  // nothing but the line end is trimmed
        {"a\rb\n", 0600, "a\rb"},          // a CR inside stays: the session refuses to send it
        {longest + "\r\n", 0600, longest}, // the longest line, with the longest line end
        {longest, 0600, longest},          // the longest line, at the end of the file
    };
    for (const auto& c : cases) {
        std::string password, error;
        EXPECT_TRUE(readPasswordFile(write(c.content, c.mode), password, error)) << error;
        EXPECT_EQ(password, c.password);
    }
}

TEST_F(PasswordFile, RefusesWithASentenceThatNamesTheFile) {
    const std::string tooLong(kMaxPasswordFileLine + 1, 'p');
    struct Case {
        std::string content;
        mode_t mode;
        std::string error; // after the file's path
    };
    const Case cases[] = {
        {"secret\n", 0640,
         " can be read or written by group or others (mode 0640); make it "
         "private with: chmod 600 PATH"},
        {"secret\n", 0604,
         " can be read or written by group or others (mode 0604); make it "
         "private with: chmod 600 PATH"},
        {"secret\n", 0620,
         " can be read or written by group or others (mode 0620); make it "
         "private with: chmod 600 PATH"}, // writable is as bad: it can be swapped
        {"", 0600, " holds no password: its first line is empty"},
        {"\nsecret\n", 0600, " holds no password: its first line is empty"},
        {"\r\n", 0600, " holds no password: its first line is empty"},
        {tooLong + "\n", 0600, " is longer than 4096 bytes: it cannot be a password"},
        {tooLong, 0600, " is longer than 4096 bytes: it cannot be a password"},
        {std::string("pa\0ss\n", 6), 0600, " holds a NUL byte"},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.content, c.mode);
        std::string password, error;
        EXPECT_FALSE(readPasswordFile(path, password, error));
        std::string expected = c.error;
        if (const auto at = expected.find("PATH"); at != std::string::npos)
            expected.replace(at, 4, path);
        EXPECT_NE(error.find(path + expected), std::string::npos) << error;
        EXPECT_EQ(password, "");
    }
}

TEST_F(PasswordFile, RefusesWhatIsNoRegularFile) {
    std::string password, error;
    EXPECT_FALSE(readPasswordFile(dir + "/missing", password, error));
    EXPECT_EQ(error,
              "cannot open the password file " + dir + "/missing: No such file or directory");

    chmod(dir.c_str(), 0700);
    EXPECT_FALSE(readPasswordFile(dir, password, error));
    EXPECT_EQ(error,
              "the password file " + dir + " is not a regular file, a pipe or a character device");

    // A FIFO nobody writes to: refused at once instead of waiting for a writer.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readPasswordFile(fifo, password, error));
    EXPECT_EQ(error, "the password file " + fifo + " holds no password: its first line is empty");
}

TEST_F(PasswordFile, RefusesAFileOfAnotherUser) {
    // Another user could put a password of their choosing there, whatever the mode says.
    const std::string path = write("secret\n");
    if (chown(path.c_str(), 4321, 4321) != 0)
        GTEST_SKIP() << "changing a file's owner takes root";
    std::string password, error;
    EXPECT_FALSE(readPasswordFile(path, password, error));
    EXPECT_EQ(error, "the password file " + path +
                         " belongs to another user (uid 4321); use a file of your own");
    EXPECT_EQ(password, "");
}

TEST_F(PasswordFile, ReadsTheFirstLineOfAPipeWithoutTheModeCheck) {
    // As `--password-file=<(pass show mail)` gives it: a pipe whose writer stays open after the
    // line, so reading must stop at the line end instead of waiting for the end of the stream.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fchmod(ends[0], 0666), 0); // pipes are open to all; that is no reason to refuse
    const std::string line = "from a pipe\nsecond line\n";
    ASSERT_EQ(::write(ends[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string password, error;
    EXPECT_TRUE(readPasswordFile("/proc/self/fd/" + std::to_string(ends[0]), password, error))
        << error;
    EXPECT_EQ(password, "from a pipe");
    close(ends[0]);
    close(ends[1]);

    // A character device is read the same way: /dev/null, root's, gives an empty line.
    EXPECT_FALSE(readPasswordFile("/dev/null", password, error));
    EXPECT_EQ(error, "the password file /dev/null holds no password: its first line is empty");
}

TEST(PasswordEnv, TakesTheValueAndRemovesTheVariable) {
    setenv("MAILBROOM_TEST_PASSWORD", "from the environment", 1);
    std::string password, error;
    EXPECT_TRUE(readPasswordEnv("MAILBROOM_TEST_PASSWORD", password, error));
    EXPECT_EQ(password, "from the environment");
    EXPECT_EQ(std::getenv("MAILBROOM_TEST_PASSWORD"), nullptr); // filters will not inherit it
}

TEST(PasswordEnv, RefusesAMissingOrEmptyVariable) {
    unsetenv("MAILBROOM_TEST_PASSWORD");
    std::string password, error;
    EXPECT_FALSE(readPasswordEnv("MAILBROOM_TEST_PASSWORD", password, error));
    EXPECT_EQ(error, "the environment variable MAILBROOM_TEST_PASSWORD named by --password-env is "
                     "not set");
    setenv("MAILBROOM_TEST_PASSWORD", "", 1);
    EXPECT_FALSE(readPasswordEnv("MAILBROOM_TEST_PASSWORD", password, error));
    EXPECT_EQ(error, "the environment variable MAILBROOM_TEST_PASSWORD named by --password-env is "
                     "empty");
    unsetenv("MAILBROOM_TEST_PASSWORD");
}

TEST(PasswordCommand, TakesTheFirstLineOfWhatTheCommandPrints) {
    const std::string longest(kMaxPasswordCommandLine, 't');
    const std::pair<std::string, std::string> cases[] = {
        {"echo token-123", "token-123"},            // one line
        {"printf 'first\\r\\nsecond\\n'", "first"}, // only the first line, without CRLF
        {"printf 'no line end'", "no line end"},    // output that just stops
        {"echo ' blanks stay '", " blanks stay "},  // nothing but the line end is trimmed
        {"echo \"$0\"", "sh"},                      // run by /bin/sh -c
        {"printf '%s\\n' " + longest, longest},     // the longest line
        {"echo tok; seq 1 100000", "tok"}, // more than is kept (600 KB): read to its end, not cut
        {"echo tok; echo warning >&2", "tok"}, // its stderr is its own business
    };
    for (const auto& [command, expected] : cases) {
        std::string password, error;
        EXPECT_TRUE(readPasswordCommand(command, 10, password, error)) << command << ": " << error;
        EXPECT_EQ(password, expected) << command;
    }
}

TEST(PasswordCommand, RefusesWithASentenceThatNamesTheCommand) {
    const std::pair<std::string, std::string> cases[] = {
        // A failing helper: its status, even when it printed something.
        {"echo partial; exit 3",
         "the password command \"echo partial; exit 3\" exited with status 3; no password was "
         "taken from it"},
        {"kill -9 $$",
         "the password command \"kill -9 $$\" was killed by signal 9; no password was taken "
         "from it"},
        {"/no/such/helper",
         "the password command \"/no/such/helper\" exited with status 127; no password was "
         "taken from it"},
        {"true", "the password command \"true\" printed nothing: no password"},
        {"printf '\\nsecond\\n'",
         "the password command \"printf '\\nsecond\\n'\" printed an empty first line: no "
         "password"},
        {"printf 'a\\0b\\n'",
         "the first line the password command \"printf 'a\\0b\\n'\" printed holds a NUL byte"},
        {"head -c 16385 /dev/zero | tr '\\0' t",
         "the first line the password command \"head -c 16385 /dev/zero | tr '\\0' t\" printed "
         "is longer than 16384 bytes: it cannot be a password"},
    };
    for (const auto& [command, message] : cases) {
        std::string password = "unchanged", error;
        EXPECT_FALSE(readPasswordCommand(command, 10, password, error)) << command;
        EXPECT_EQ(error, message);
        EXPECT_EQ(password, "unchanged");
    }
}

// The command has ended when its shell has: a process it left in the background does not hold
// the run, however long it keeps the pipe. One that does not end in time is killed with all it
// started (the whole process group), and nothing is taken from it.
TEST(PasswordCommand, EndsWithItsShellAndIsKilledWithItsGroupAtItsLimit) {
    ScratchDir scratch("password-command");
    LeftBehind running(scratch, "running"), killed(scratch, "killed");
    const std::string note = "echo $! >>" + running.path();
    const std::string noteKilled = "echo $! >>" + killed.path();
    struct Case {
        std::string command;
        int seconds;
        std::string password; // empty: refused with `error`
        std::string error;
        bool killed; // what it left running is gone afterwards
    };
    const Case cases[] = {
        // A helper that starts a background job: the token comes at once, the job runs on (for
        // longer than the helper's limit: a wait for it would end in a refusal).
        {"echo tok; sleep 1000 & " + note, 30, "tok", "", false},
        // The same without a line end: its exit ends the line.
        {"printf tok; sleep 1000 & " + note, 30, "tok", "", false},
        // A helper that never ends (a keyring waiting for no one).
        {"exec sleep 1000", 1, "",
         "the password command \"exec sleep 1000\" did not end within 1 seconds and was stopped "
         "(a helper that waits longer needs a longer --max-time); no password was taken from it",
         false},
        // One that waits for a child: the child dies with it, and a printed line changes nothing.
        {"echo early; sleep 1000 & " + noteKilled + "; wait", 1, "",
         "the password command \"echo early; sleep 1000 & " + noteKilled +
             "; wait\" did not end within 1 seconds and was stopped (a helper that waits longer "
             "needs a longer --max-time); no password was taken from it",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string password, error;
        const auto before = std::chrono::steady_clock::now();
        const bool taken = readPasswordCommand(c.command, c.seconds, password, error);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(taken, !c.password.empty()) << error;
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(error, c.error);
        if (taken) {
            // Taken while the job still runs: nothing waited for it.
            EXPECT_TRUE(running.allRunning());
        } else {
            // Stopped at its limit, not at the end of its 1000 s.
            EXPECT_LT(took, endsWithin(c.seconds));
        }
        if (c.killed) {
            EXPECT_EQ(killed.pids().size(), 1u);
            EXPECT_TRUE(killed.allEnded());
        }
    }
}

TEST(PasswordCommand, MayTakeTheRunsMaxTimeOrAMinute) {
    EXPECT_EQ(passwordCommandSeconds(0), kPasswordCommandSeconds); // no --max-time
    EXPECT_EQ(kPasswordCommandSeconds, 60);
    EXPECT_EQ(passwordCommandSeconds(5), 5);
    EXPECT_EQ(passwordCommandSeconds(3600), 3600); // a helper that waits for a browser login
}
