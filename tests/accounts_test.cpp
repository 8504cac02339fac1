#include "front/accounts/account_overlay.h"
#include "front/accounts/accounts.h"
#include "front/cli/command_line.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The one account of a file's text, or the error it was refused with.
std::vector<Account> parse(const std::string& text, std::string& error) {
    return parseAccounts(text, "a.toml", error).value_or(std::vector<Account>{});
}

constexpr const char* kMinimal = "server = \"pop.example\"\nuser = \"u\"\n";

} // namespace

TEST(AccountsFile, ReadsEveryKeyInTheFilesOrder) {
    std::string error;
    const auto accounts = parse("# cron's mailboxes\n"
                                "[work]\n"
                                "server = \"pop3s://pop.example\"\n"
                                "user = \"me@example\"\n"
                                "password-command = \"pass show work\"\n"
                                "mode = \"delete\"\n"
                                "filter = \"grep -q '^X-Spam: yes'\"\n"
                                "body-lines = 3\n"
                                "timeout = 60\n"
                                "max-time = 600\n"
                                "jobs = 4\n"
                                "pipelining = false\n"
                                "auth = \"plain\"\n"
                                "quiet = true\n"
                                "[home]\n"
                                "server = \"pop.example\"\n"
                                "user = \"me\"\n"
                                "password-file = \"/p\"\n"
                                "starttls = true\n"
                                "mode = \"status\"\n",
                                error);
    ASSERT_EQ(accounts.size(), 2u) << error;
    const Account& work = accounts[0]; // first in the file, though toml++ sorts its keys
    EXPECT_EQ(work.name, "work");
    EXPECT_EQ(work.server, "pop3s://pop.example");
    EXPECT_EQ(work.user, "me@example");
    EXPECT_EQ(work.passwordSource, PasswordSource::Command);
    EXPECT_EQ(work.passwordFrom, "pass show work");
    EXPECT_EQ(work.mode, Mode::Delete);
    EXPECT_EQ(work.filterCmd, "grep -q '^X-Spam: yes'");
    EXPECT_EQ(work.bodyLines, 3);
    EXPECT_EQ(work.options.timeoutSeconds, 60);
    EXPECT_EQ(work.options.maxTimeSeconds, 600);
    EXPECT_EQ(work.options.jobs, 4);
    EXPECT_FALSE(work.options.pipelining);
    EXPECT_EQ(work.options.auth, SaslMechanism::Plain);
    EXPECT_TRUE(work.options.quiet);
    const Account& home = accounts[1];
    EXPECT_EQ(home.name, "home");
    EXPECT_EQ(home.passwordSource, PasswordSource::File);
    EXPECT_TRUE(home.options.starttls);
    EXPECT_EQ(home.mode, Mode::Status);
}

TEST(AccountsFile, RefusesABadFileNamingTheLine) {
    const std::string base = kMinimal;
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // A password in the file is refused, saying why and what to use instead.
        {"[a]\n" + base + "password = \"hunter2\"\n",
         "a.toml:4: account \"a\": a password is never kept in the accounts file, where backups, "
         "editors and version control would copy it in the clear: name where it is with "
         "password-file, password-env or password-command"},
        // A typo in a key is not dropped in silence.
        {"[a]\n" + base + "mdoe = \"delete\"\n",
         "a.toml:4: account \"a\": unknown key \"mdoe\" (did you mean mode?)"},
        // A key nothing like a known one is named alone.
        {"[a]\n" + base + "colour = \"blue\"\n", "a.toml:4: account \"a\": unknown key \"colour\""},
        // Wrong types: a number as a string, a string as a number, a flag as a string.
        {"[a]\n" + base + "timeout = \"60\"\n",
         "a.toml:4: account \"a\": \"timeout\" needs a whole number from 0 to 86400"},
        {"[a]\nserver = 110\nuser = \"u\"\n",
         "a.toml:2: account \"a\": \"server\" needs a non-empty string"},
        {"[a]\n" + base + "starttls = \"yes\"\n",
         "a.toml:4: account \"a\": \"starttls\" needs true or false"},
        // Out of range, and values the command line refuses too.
        {"[a]\n" + base + "jobs = 65\n",
         "a.toml:4: account \"a\": \"jobs\" needs a whole number from 1 to 64"},
        {"[a]\n" + base + "body-lines = -1\n",
         "a.toml:4: account \"a\": \"body-lines\" needs a whole number from 0 to 2147483647"},
        {"[a]\n" + base + "mode = \"purge\"\n",
         "a.toml:4: account \"a\": \"mode\" needs \"status\" or \"delete\""},
        {"[a]\n" + base + "filter = \" \"\n",
         "a.toml:4: account \"a\": \"filter\" needs a command"},
        {"[a]\n" + base + "auth = \"cram-md5\"\n",
         "a.toml:4: account \"a\": \"auth\" needs one of \"user\", \"plain\", \"xoauth2\", "
         "\"oauthbearer\""},
        // Two password sources: which one was meant?
        {"[a]\n" + base + "password-env = \"A\"\npassword-file = \"/b\"\n",
         "a.toml:5: account \"a\": give only one of password-file, password-env and "
         "password-command"},
        // The server and the user are required; the error names the account's line.
        {"\n[a]\nuser = \"u\"\n", "a.toml:2: account \"a\": \"server\" is missing"},
        {"[a]\nserver = \"h\"\n", "a.toml:1: account \"a\": \"user\" is missing"},
        // A key outside any table, and a name that would garble the "[NAME] " prefix.
        {"server = \"h\"\n",
         "a.toml:1: \"server\" is not an account: each account is a table, [name]"},
        {"[\"a b\"]\n" + base,
         "a.toml:1: account \"a b\": a name is 1 to 64 letters, digits and \"._@+-\""},
        // Bad TOML: toml++'s own reason, with the line.
        {"[a]\nserver = \"h\nuser = \"u\"\n",
         "a.toml:2: Error while parsing string: unescaped control characters other than TAB "
         "(U+0009) are explicitly prohibited"},
        {"[a]\n" + base + "[a]\n", "a.toml:4: Error while parsing table header: cannot redefine "
                                   "existing table 'a'"},
        // An empty file runs nothing: said, not a silent success.
        {"# nothing yet\n", "a.toml: no accounts: each account is a table, [name]"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseAccounts(c.text, "a.toml", error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(AccountsFile, RefusesAFileOthersMayReadOrOneTooLarge) {
    ScratchDir scratch{"accounts"};
    const std::string text = "[a]\n" + std::string(kMinimal) + "password-env = \"P\"\n";
    std::string error;
    EXPECT_TRUE(readAccountsFile(scratch.write("good.toml", text, 0600), error)) << error;
    const std::string open = scratch.write("open.toml", text, 0644);
    EXPECT_FALSE(readAccountsFile(open, error));
    EXPECT_EQ(error, "the accounts file " + open +
                         " can be read or written by group or others (mode 0644); make it "
                         "private with: chmod 600 " +
                         open);
    const std::string large = scratch.write(
        "large.toml", text + "# " + std::string(kMaxAccountsFileBytes, 'x') + "\n", 0600);
    EXPECT_FALSE(readAccountsFile(large, error));
    EXPECT_EQ(error, "the accounts file " + large + " is larger than 1048576 bytes");
    EXPECT_FALSE(readAccountsFile(scratch.path() + "/missing.toml", error));
    EXPECT_EQ(error, "cannot open the accounts file " + scratch.path() +
                         "/missing.toml: No such file or directory");
}

TEST(AccountsFile, TheCommandLineOverridesTheFile) {
    std::string error;
    auto accounts = parse("[a]\n" + std::string(kMinimal) +
                              "password-env = \"P\"\nmode = \"delete\"\ntimeout = 60\njobs = 4\n",
                          error);
    ASSERT_EQ(accounts.size(), 1u) << error;
    const char* args[] = {"mailbroom", "-s", "--timeout", "5", "--password-file=/pw", "-t2"};
    const CommandLine line = parseCommandLine(6, args);
    Account& account = accounts[0];
    ASSERT_TRUE(completeAccount(account, line, error)) << error;
    EXPECT_EQ(account.mode, Mode::Status);                   // -s over "delete"
    EXPECT_EQ(account.options.timeoutSeconds, 5);            // --timeout over 60
    EXPECT_EQ(account.options.jobs, 4);                      // not given: the file's
    EXPECT_EQ(account.passwordSource, PasswordSource::File); // the command line's source
    EXPECT_EQ(account.passwordFrom, "/pw");
    EXPECT_EQ(account.bodyLines, 2);
}

TEST(AccountsFile, AnAccountNeedsAModeAPasswordAndAServerItCanReach) {
    struct Case {
        const char* keys;
        const char* error;
    };
    const Case cases[] = {
        // Neither the file nor the command line says whether to count or to delete.
        {"password-env = \"P\"\n",
         "account a: needs mode = \"status\" or \"delete\" (or -s or -d)"},
        // No password source at all.
        {"mode = \"status\"\n",
         "account a: needs one of password-file, password-env and password-command"},
        // STLS on an implicit-TLS port makes no sense, as on the command line.
        {"mode = \"status\"\npassword-env = \"P\"\nstarttls = true\nserver = \"pop3s://h\"\n",
         "account a: starttls is for a plain POP3 port; pop3s:// is TLS from the start"},
        // A pin on a plain connection would promise what nothing checks.
        {"mode = \"status\"\npassword-env = \"P\"\ntls-min-version = \"1.3\"\n",
         "account a: tls-trust-file, tls-fingerprint and tls-min-version need TLS: pop3s:// or "
         "starttls"},
        // server-info takes the place of mode, and never goes with a deleting one.
        {"mode = \"delete\"\npassword-env = \"P\"\nserver-info = true\nserver = \"h\"\n",
         "account a: server-info deletes and counts nothing: it goes with none of mode, filter, "
         "the rules, quiet, report = \"json\" and syslog"},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::string text =
            std::string("[a]\nuser = \"u\"\n") + c.keys +
            (std::string(c.keys).find("server") == std::string::npos ? "server = \"h\"\n" : "");
        auto accounts = parse(text, error);
        ASSERT_EQ(accounts.size(), 1u) << error;
        const char* args[] = {"mailbroom"};
        EXPECT_FALSE(completeAccount(accounts[0], parseCommandLine(1, args), error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(AccountsFile, DefaultPathFollowsXdgConfigHome) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";
    setenv("HOME", "/home/u", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(defaultAccountsPath(), "/cfg/mailbroom/accounts.toml");
    setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(defaultAccountsPath(), "/home/u/.config/mailbroom/accounts.toml");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(defaultAccountsPath(), "/home/u/.config/mailbroom/accounts.toml");
    unsetenv("HOME");
    EXPECT_EQ(defaultAccountsPath(), std::nullopt);
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
    savedConfig ? setenv("XDG_CONFIG_HOME", config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
}

TEST(AccountsFile, ReadsTheAgeAndQuotaKeysAsTheOptionsTakeThem) {
    std::string error;
    auto accounts = parse("[days]\n" + std::string(kMinimal) +
                              "older-than = 30\nkeep-newest = 50\nkeep-under = \"900M\"\n"
                              "[hours]\n" +
                              kMinimal +
                              "older-than = \"12h\"\nage-from = \"first-seen\"\n"
                              "state-dir = \"/var/lib/mb\"\nkeep-under = 1000\n",
                          error);
    ASSERT_EQ(accounts.size(), 2u) << error;
    EXPECT_EQ(accounts[0].olderThan, 30 * 86400); // a bare number is days, as on the command line
    EXPECT_EQ(accounts[0].ageFrom, AgeFrom::Received);
    EXPECT_EQ(accounts[0].keepNewest, 50);
    EXPECT_EQ(accounts[0].keepUnder, 900L << 20);
    EXPECT_EQ(accounts[1].olderThan, 12 * 3600);
    EXPECT_EQ(accounts[1].ageFrom, AgeFrom::FirstSeen);
    EXPECT_EQ(accounts[1].stateDir, "/var/lib/mb");
    EXPECT_EQ(accounts[1].keepUnder, 1000);

    // The command line's --keep-newest overrides the file's; the rest stays the file's.
    const char* args[] = {"mailbroom", "--keep-newest=5", "--password-env=P", "-d"};
    ASSERT_TRUE(completeAccount(accounts[0], parseCommandLine(4, args), error)) << error;
    EXPECT_EQ(accounts[0].keepNewest, 5);
    EXPECT_EQ(accounts[0].olderThan, 30 * 86400);

    const struct {
        std::string keys;
        std::string error;
    } refused[] = {
        // No age of nothing, and no unit the option does not take.
        {"older-than = 0\n", "\"older-than\" needs an age: days, or a number with h, d or w"},
        {"older-than = \"3m\"\n", "\"older-than\" needs an age: days, or a number with h, d or w"},
        {"age-from = \"arrival\"\n",
         "\"age-from\" needs one of \"received\", \"date\", \"first-seen\""},
        {"keep-newest = -1\n", "\"keep-newest\" needs a whole number from 0 to 2147483647"},
        {"keep-under = \"lots\"\n",
         "\"keep-under\" needs a size: bytes, or a number with k, M or G"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(parseAccounts("[a]\n" + std::string(kMinimal) + c.keys, "a.toml", error));
        EXPECT_EQ(error, "a.toml:4: account \"a\": " + c.error);
    }

    // Keys that do not go together are refused when the account is completed, as on the command
    // line.
    auto lone = parse("[a]\n" + std::string(kMinimal) +
                          "age-from = \"date\"\npassword-env = \"P\"\nmode = \"delete\"\n",
                      error);
    ASSERT_EQ(lone.size(), 1u) << error;
    const char* none[] = {"mailbroom"};
    EXPECT_FALSE(completeAccount(lone[0], parseCommandLine(1, none), error));
    EXPECT_EQ(error, "account a: age-from needs older-than");
    auto filtered = parse("[a]\n" + std::string(kMinimal) +
                              "keep-newest = 3\nfilter = \"true\"\npassword-env = \"P\"\n"
                              "mode = \"delete\"\n",
                          error);
    ASSERT_EQ(filtered.size(), 1u) << error;
    EXPECT_FALSE(completeAccount(filtered[0], parseCommandLine(1, none), error));
    EXPECT_EQ(error,
              "account a: a filter cannot be combined with older-than, keep-newest or keep-under");
}

// [defaults] gives every account its keys; an account's own replace them, its password source
// included (one source per table), and the command line wins over both. Each setting keeps
// where it came from.
TEST(AccountsDefaults, EveryAccountTakesThemUnlessItSetsItsOwn) {
    std::string error;
    auto accounts = parse("[defaults]\n"
                          "mode = \"delete\"\n"
                          "timeout = 60\n"
                          "password-env = \"SHARED\"\n"
                          "match = \"^X-Spam: yes\"\n"
                          "[own]\n" +
                              std::string(kMinimal) +
                              "timeout = 30\n"
                              "password-command = \"pass show own\"\n"
                              "match = [\"^From: a\", \"^From: b\"]\n"
                              "[shared]\n" +
                              kMinimal,
                          error);
    ASSERT_EQ(accounts.size(), 2u) << error;
    const Account& own = accounts[0];
    EXPECT_EQ(own.name, "own");
    EXPECT_EQ(own.mode, Mode::Delete);
    EXPECT_EQ(own.options.timeoutSeconds, 30);
    EXPECT_EQ(own.passwordSource, PasswordSource::Command);
    EXPECT_EQ(own.passwordFrom, "pass show own");
    EXPECT_EQ(own.matches, (std::vector<std::string>{"^From: a", "^From: b"}));
    EXPECT_EQ(own.origins, (SettingOrigins{{SettingId::Server, SettingOrigin::Account},
                                           {SettingId::User, SettingOrigin::Account},
                                           {SettingId::Mode, SettingOrigin::Defaults},
                                           {SettingId::Timeout, SettingOrigin::Account},
                                           {SettingId::PasswordCommand, SettingOrigin::Account},
                                           {SettingId::Match, SettingOrigin::Account}}));
    Account shared = accounts[1];
    EXPECT_EQ(shared.passwordSource, PasswordSource::Environment);
    EXPECT_EQ(shared.passwordFrom, "SHARED");
    EXPECT_EQ(shared.options.timeoutSeconds, 60);
    EXPECT_EQ(shared.matches, (std::vector<std::string>{"^X-Spam: yes"}));
    EXPECT_EQ(shared.origins.at(SettingId::PasswordEnv), SettingOrigin::Defaults);
    // The command line over both: its password source replaces the default one.
    const char* args[] = {"mailbroom", "-s", "--timeout=5", "--password-file=/pw"};
    ASSERT_TRUE(completeAccount(shared, parseCommandLine(4, args), error)) << error;
    EXPECT_EQ(shared.mode, Mode::Status);
    EXPECT_EQ(shared.options.timeoutSeconds, 5);
    EXPECT_EQ(shared.passwordSource, PasswordSource::File);
    EXPECT_FALSE(shared.origins.contains(SettingId::PasswordEnv));
    EXPECT_EQ(shared.origins.at(SettingId::PasswordFile), SettingOrigin::CommandLine);
    EXPECT_EQ(shared.origins.at(SettingId::Mode), SettingOrigin::CommandLine);
    EXPECT_EQ(shared.origins.at(SettingId::Match), SettingOrigin::Defaults);
}

// An account's own way of logging in replaces the one [defaults] gives, either way: its oauth2
// the default password source, its password source the default oauth2 provider.
TEST(AccountsDefaults, AnAccountsOwnLoginReplacesTheDefaultOne) {
    std::string error;
    auto accounts = parse("[defaults]\n"
                          "mode = \"status\"\n"
                          "password-env = \"SHARED\"\n"
                          "[token]\n" +
                              std::string(kMinimal) +
                              "oauth2 = \"microsoft\"\n"
                              "oauth2-client-id = \"id\"\n",
                          error);
    ASSERT_EQ(accounts.size(), 1u) << error;
    EXPECT_EQ(accounts[0].passwordSource, PasswordSource::Argument);
    EXPECT_FALSE(accounts[0].origins.contains(SettingId::PasswordEnv));
    const char* args[] = {"mailbroom", "--all-accounts"};
    EXPECT_TRUE(completeAccount(accounts[0], parseCommandLine(2, args), error)) << error;

    accounts = parse("[defaults]\n"
                     "mode = \"status\"\n"
                     "oauth2 = \"google\"\n"
                     "oauth2-client-id = \"id\"\n"
                     "[password]\n" +
                         std::string(kMinimal) + "password-env = \"OWN\"\n",
                     error);
    ASSERT_EQ(accounts.size(), 1u) << error;
    EXPECT_FALSE(accounts[0].oauth2.isSet());
    EXPECT_FALSE(accounts[0].origins.contains(SettingId::OAuth2));
    EXPECT_TRUE(completeAccount(accounts[0], parseCommandLine(2, args), error)) << error;

    // In one table both are still refused: nobody could tell which login was meant.
    accounts = parse("[both]\n" + std::string(kMinimal) +
                         "mode = \"status\"\n"
                         "password-env = \"OWN\"\n"
                         "oauth2 = \"google\"\n"
                         "oauth2-client-id = \"id\"\n",
                     error);
    ASSERT_EQ(accounts.size(), 1u) << error;
    EXPECT_FALSE(completeAccount(accounts[0], parseCommandLine(2, args), error));
    EXPECT_EQ(error, "account both: oauth2 brings its own access token: leave out password-file, "
                     "password-env and password-command");
}

// A default that only qualifies another setting (ignore-case a match, age-from an older-than)
// is left idle in an account without that setting, instead of refusing the account; given in
// the account's own table it is still the mistake it always was.
TEST(AccountsDefaults, AQualifierWithNothingToQualifyIsIdleOnlyAsADefault) {
    std::string error;
    auto accounts = parse("[defaults]\nignore-case = true\nage-from = \"date\"\n"
                          "password-env = \"P\"\nmode = \"status\"\n"
                          "[plain]\n" +
                              std::string(kMinimal) + "[rules]\n" + kMinimal +
                              "match = \"^Subject: x\"\nolder-than = 30\n",
                          error);
    ASSERT_EQ(accounts.size(), 2u) << error;
    const char* args[] = {"mailbroom"};
    const CommandLine line = parseCommandLine(1, args);
    ASSERT_TRUE(completeAccount(accounts[0], line, error)) << error;
    EXPECT_FALSE(accounts[0].ignoreCase);
    EXPECT_FALSE(accounts[0].origins.contains(SettingId::AgeFrom));
    ASSERT_TRUE(completeAccount(accounts[1], line, error)) << error;
    EXPECT_TRUE(accounts[1].ignoreCase);
    EXPECT_EQ(accounts[1].ageFrom, AgeFrom::Date);
    auto own = parse("[a]\n" + std::string(kMinimal) +
                         "ignore-case = true\npassword-env = \"P\"\nmode = \"status\"\n",
                     error);
    ASSERT_EQ(own.size(), 1u) << error;
    EXPECT_FALSE(completeAccount(own[0], line, error));
    EXPECT_EQ(error, "account a: ignore-case needs match");
}

TEST(AccountsDefaults, RefusesABadDefaultsTableNamingIt) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // Its keys are checked as an account's are.
        {"[defaults]\ntimeuot = 5\n[a]\n" + std::string(kMinimal),
         "a.toml:2: [defaults]: unknown key \"timeuot\" (did you mean timeout?)"},
        {"[defaults]\npassword = \"x\"\n[a]\n" + std::string(kMinimal),
         "a.toml:2: [defaults]: a password is never kept in the accounts file, where backups, "
         "editors and version control would copy it in the clear: name where it is with "
         "password-file, password-env or password-command"},
        {"[defaults]\npassword-env = \"A\"\npassword-file = \"/b\"\n[a]\n" + std::string(kMinimal),
         "a.toml:3: [defaults]: give only one of password-file, password-env and "
         "password-command"},
        // An account of that name, from before the name was taken: said, not run as defaults.
        {"[defaults]\n" + std::string(kMinimal) + "[a]\n" + kMinimal,
         "a.toml:1: [defaults]: gives both a server and a user, as an account does: \"defaults\" "
         "is no account name, but the table of the settings every account takes; rename the "
         "account"},
        {"defaults = 3\n[a]\n" + std::string(kMinimal),
         "a.toml:1: [defaults]: is the table of the settings every account takes: write it "
         "[defaults]"},
        // Defaults alone run nothing.
        {"[defaults]\nmode = \"status\"\n",
         "a.toml: no accounts: each account is a table, [name] ([defaults] holds the settings "
         "every account takes and is no account)"},
        // The server and the user must still come from somewhere.
        {"[defaults]\nserver = \"h\"\n[a]\nmode = \"status\"\n",
         "a.toml:3: account \"a\": \"user\" is missing"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseAccounts(c.text, "a.toml", error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // A server shared by every account, each with its own user, is a default like any other.
    std::string error;
    const auto shared = parse(
        "[defaults]\nserver = \"pop.example\"\n[a]\nuser = \"u\"\n[b]\nuser = \"v\"\n", error);
    ASSERT_EQ(shared.size(), 2u) << error;
    EXPECT_EQ(shared[1].server, "pop.example");
}

TEST(AccountsFile, ReadsTheTlsKeysAndServerInfo) {
    std::string error;
    auto accounts = parse(
        "[a]\nuser = \"u\"\n"
        "password-env = \"P\"\nserver = \"pop3s://h\"\n"
        "tls-trust-file = \"/ca.pem\"\ntls-min-version = \"1.3\"\n"
        "tls-fingerprint = \"ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:"
        "67:89:ab:cd:ef:01:23:45:67:89\"\nserver-info = true\n",
        error);
    ASSERT_EQ(accounts.size(), 1u) << error;
    Account& account = accounts[0];
    EXPECT_EQ(account.options.tls.trustFile, "/ca.pem");
    ASSERT_TRUE(account.options.tls.pin);
    EXPECT_EQ((*account.options.tls.pin)[0], 0xAB);
    EXPECT_EQ(account.options.tls.minVersion, TlsVersion::V1_3);
    const char* none[] = {"mailbroom"};
    ASSERT_TRUE(completeAccount(account, parseCommandLine(1, none), error)) << error;
    EXPECT_TRUE(account.serverInfo); // no mode needed

    // A number is no version, and a short pin is refused with the line it is on.
    for (const char* key : {"tls-min-version = 1.3\n", "tls-fingerprint = \"ab:cd\"\n"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(parse("[a]\n" + std::string(kMinimal) + key, error).empty());
        EXPECT_NE(error.find("needs"), std::string::npos) << error;
    }
}

// --server-info over an account that deletes by rules: the command line's choice replaces the
// file's, rules and all, so nothing can be deleted; -s over server-info = true likewise.
TEST(AccountsFile, TheCommandLinesServerInfoReplacesTheFilesMode) {
    std::string error;
    const std::string text = "[a]\n" + std::string(kMinimal) +
                             "password-env = \"P\"\nmode = \"delete\"\nmatch = \"^Subject: x\"\n"
                             "[b]\n" +
                             std::string(kMinimal) + "password-env = \"P\"\nserver-info = true\n";
    auto accounts = parse(text, error);
    ASSERT_EQ(accounts.size(), 2u) << error;
    const char* info[] = {"mailbroom", "--server-info", "--account=a"};
    ASSERT_TRUE(completeAccount(accounts[0], parseCommandLine(3, info), error)) << error;
    EXPECT_TRUE(accounts[0].serverInfo);
    EXPECT_FALSE(accounts[0].deletes());
    EXPECT_FALSE(accounts[0].selectsSome());
    const char* count[] = {"mailbroom", "-s", "--account=b"};
    ASSERT_TRUE(completeAccount(accounts[1], parseCommandLine(3, count), error)) << error;
    EXPECT_FALSE(accounts[1].serverInfo);
    EXPECT_EQ(accounts[1].mode, Mode::Status);
}
