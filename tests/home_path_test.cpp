// A leading "~/" in a path is the home folder, on the command line (where the shell leaves
// "--password-file=~/pw" alone) and in the accounts file (which no shell reads).
#include "base/home_path.h"
#include "front/accounts/accounts.h"
#include "front/cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

TEST(HomePath, ALeadingTildeSlashIsTheHomeAndNothingElseIs) {
    struct Case {
        const char* path;
        const char* environmentHome;         // $HOME; null: unset
        const char* databaseHome;            // the password database's; null: no entry
        std::optional<std::string> expanded; // nothing: refused
    };
    const Case cases[] = {
        // $HOME when it is absolute.
        {"~/pw", "/home/me", "/var/db", "/home/me/pw"},
        // A home with a trailing slash makes no doubled one; "/" as home makes "/pw".
        {"~/a/b", "/home/me/", nullptr, "/home/me/a/b"},
        {"~/pw", "/", nullptr, "/pw"},
        // $HOME unset, empty or relative: the password database's home.
        {"~/pw", nullptr, "/var/db", "/var/db/pw"},
        {"~/pw", "", "/var/db", "/var/db/pw"},
        {"~/pw", "relative", "/var/db", "/var/db/pw"},
        // Neither absolute: refused, never a path relative to wherever the run started.
        {"~/pw", nullptr, nullptr, std::nullopt},
        {"~/pw", "home", "", std::nullopt},
        // Only a leading "~/": another user's home, a lone "~", a tilde further on stay.
        {"~bob/pw", "/home/me", nullptr, "~bob/pw"},
        {"~", "/home/me", nullptr, "~"},
        {"./~/pw", "/home/me", nullptr, "./~/pw"},
        {"/etc/~/pw", "/home/me", nullptr, "/etc/~/pw"},
        // Without a "~/" the home is not needed, so its absence is no fault.
        {"/abs/pw", nullptr, nullptr, "/abs/pw"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto expanded = expandHomeWith(c.path, c.environmentHome, c.databaseHome, error);
        EXPECT_EQ(expanded, c.expanded)
            << c.path << " HOME=" << (c.environmentHome != nullptr ? c.environmentHome : "(unset)");
        if (!c.expanded) {
            EXPECT_NE(error.find("cannot tell where ~/ is in ~/pw"), std::string::npos) << error;
        }
    }
}

namespace {

// Sets HOME for the life of the object, and puts back what was there.
class HomeForTest {
  public:
    explicit HomeForTest(const char* home) {
        if (const char* old = std::getenv("HOME"))
            before_ = old;
        setenv("HOME", home, 1);
    }
    ~HomeForTest() {
        if (before_)
            setenv("HOME", before_->c_str(), 1);
        else
            unsetenv("HOME");
    }

  private:
    std::optional<std::string> before_;
};

} // namespace

// The path settings: password-file, state-dir and config (the command line's alone). The filter
// and the password command are command lines for /bin/sh, which expands "~" itself.
TEST(HomePath, EveryPathSettingExpandsAndNoCommandDoes) {
    const HomeForTest home("/home/tester");
    {
        const char* argv[] = {"mailbroom", "--password-file=~/pw", "--state-dir=~/st", "--config",
                              "~/a.toml",  "-e~/bin/judge",        "--account=x",      nullptr};
        const CommandLine line = parseCommandLine(7, argv);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.passwordFrom, "/home/tester/pw");
        EXPECT_EQ(line.stateDir, "/home/tester/st");
        EXPECT_EQ(line.configPath, "/home/tester/a.toml");
        EXPECT_EQ(line.filterCmd, "~/bin/judge");
    }
    {
        const char* argv[] = {"mailbroom", "--password-command=~/bin/token", nullptr};
        EXPECT_EQ(parseCommandLine(2, argv).passwordFrom, "~/bin/token");
    }
    std::string error;
    const auto accounts = parseAccounts("[a]\nserver = \"s\"\nuser = \"u\"\n"
                                        "password-file = \"~/pw\"\nstate-dir = \"~/st\"\n"
                                        "filter = \"~/bin/judge\"\n"
                                        "[b]\nserver = \"s\"\nuser = \"u\"\n"
                                        "password-command = \"~/bin/token\"\n",
                                        "a.toml", error);
    ASSERT_TRUE(accounts) << error;
    EXPECT_EQ((*accounts)[0].passwordFrom, "/home/tester/pw");
    EXPECT_EQ((*accounts)[0].stateDir, "/home/tester/st");
    EXPECT_EQ((*accounts)[0].filterCmd, "~/bin/judge");
    EXPECT_EQ((*accounts)[1].passwordFrom, "~/bin/token");
}
