// The accounts file: many mailboxes described once, in TOML, so that one cron line cleans them
// all. Each table is an account with its server, user, where its password comes from and the
// settings the command line would give; the whole file is checked before anything connects.
#pragma once

#include "job/job.h"
#include "job/settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The largest accounts file read: a thousand accounts take well under a hundred kilobytes, and
// the bound keeps a wrong path (a log, a disk image) from being read whole into memory.
constexpr size_t kMaxAccountsFileBytes = 1 << 20;

// One account as the file gives it, completed by the command line's flags.
struct Account : MailboxJob {
    std::string name; // the table's name: letters, digits and "._@+-"
    SettingOrigins
        origins; // every setting given, and where: [defaults], the account, the command line
};

// The table whose keys every account takes unless it sets its own; so no account has this name.
constexpr std::string_view kDefaultsTable = "defaults";

// The default place of the accounts file: $XDG_CONFIG_HOME/mailbroom/accounts.toml, or
// ~/.config/mailbroom/accounts.toml when that is unset or empty (the XDG base directory rules).
// Nothing when neither XDG_CONFIG_HOME nor HOME is set. The environment is untrusted.
std::optional<std::string> defaultAccountsPath();

// Parses the accounts file's text. `path` only names the file in messages. The table [defaults]
// is no account: each account starts from its keys (read and checked as an account's are), and
// its own keys replace them, its password source included. Refuses, with "PATH:LINE: why" in
// `error`: bad TOML, a top-level key that is not a table, an account name with other characters
// than those above, an unknown key, a key of the wrong type or with a value out of range, a
// `password` key, two password sources in one table, a missing server or user, a [defaults] that
// gives both a server and a user (an account of that name, from before the name was taken), a
// leading "~/" in a path whose home cannot be found. A leading "~/" in password-file and
// state-dir is made the home folder (expandHome). `text` is untrusted.
std::optional<std::vector<Account>> parseAccounts(const std::string& text, const std::string& path,
                                                  std::string& error);

// Reads and parses the accounts file at `path`: refused as parseAccounts does, and also when it
// cannot be read, is not a regular file, is larger than kMaxAccountsFileBytes, or may be read or
// written by group or others (it names where passwords are). `path` and the file are untrusted.
std::optional<std::vector<Account>> readAccountsFile(const std::string& path, std::string& error);
