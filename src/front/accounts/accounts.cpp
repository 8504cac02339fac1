#include "front/accounts/accounts.h"

#include "front/accounts/account_keys.h"
#include "system/descriptor.h"
#include "system/private_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string where(const std::string& path, const toml::source_region& region) {
    return path + ":" + std::to_string(region.begin.line) + ": ";
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("._@+-", c) != nullptr;
}

// The name is printed before every line of the account's output and in the summary: no control
// characters, no blanks, nothing a terminal would act on.
bool isAccountName(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), isNameCharacter);
}

// One account's table; the server and the user are required.
bool readAccount(const std::string& path, std::string_view name, const toml::node& node,
                 Account& account, std::string& error) {
    const std::string prefix =
        where(path, node.source()) + "account \"" + std::string(name) + "\": ";
    if (!isAccountName(name)) {
        error = prefix + "a name is 1 to 64 letters, digits and \"._@+-\"";
        return false;
    }
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        error = where(path, node.source()) + "\"" + std::string(name) +
                "\" is not an account: each account is a table, [name]";
        return false;
    }
    account.name = name;
    for (const auto& [key, value] : *table) {
        if (std::string why =
                readAccountKey(account, account.origins, key.str(), value, SettingOrigin::Account);
            !why.empty()) {
            error = where(path, key.source()) + "account \"" + account.name + "\": " + why;
            return false;
        }
    }
    for (const auto& [key, field] : {std::pair{"server", &account.server}, {"user", &account.user}})
        if (!*field) {
            error = prefix + "\"" + key + "\" is missing";
            return false;
        }
    return true;
}

// The [defaults] table, read as an account's keys are into `defaults`. It gives no server and
// user both: a table that does was an account of that name before the name was taken, and read
// as defaults it would send every account without its own server, or user, to that mailbox.
bool readDefaults(const std::string& path, const toml::node& node, Account& defaults,
                  std::string& error) {
    const std::string prefix = where(path, node.source()) + "[defaults]: ";
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        error = prefix + "is the table of the settings every account takes: write it [defaults]";
        return false;
    }
    for (const auto& [key, value] : *table) {
        if (std::string why = readAccountKey(defaults, defaults.origins, key.str(), value,
                                             SettingOrigin::Defaults);
            !why.empty()) {
            error = where(path, key.source()) + "[defaults]: " + why;
            return false;
        }
    }
    if (defaults.server && defaults.user) {
        error = prefix + "gives both a server and a user, as an account does: \"defaults\" is no "
                         "account name, but the table of the settings every account takes; "
                         "rename the account";
        return false;
    }
    return true;
}

} // namespace

std::optional<std::string> defaultAccountsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/mailbroom/accounts.toml";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return std::nullopt;
    return std::string(home) + "/.config/mailbroom/accounts.toml";
}

std::optional<std::vector<Account>> parseAccounts(const std::string& text, const std::string& path,
                                                  std::string& error) {
    toml::parse_result parsed = toml::parse(text, path);
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        error = where(path, failure.source()) + std::string(failure.description());
        return std::nullopt;
    }
    Account defaults;
    if (const toml::node* node = parsed.table().get(kDefaultsTable))
        if (!readDefaults(path, *node, defaults, error))
            return std::nullopt;
    std::vector<Account> accounts;
    for (const auto& [name, node] : parsed.table()) {
        if (name.str() == kDefaultsTable)
            continue;
        Account account = defaults;
        if (!readAccount(path, name.str(), node, account, error))
            return std::nullopt;
        accounts.push_back(std::move(account));
    }
    // toml++ keeps a table's keys sorted; the file's order is the order of their lines.
    std::stable_sort(accounts.begin(), accounts.end(), [&](const Account& a, const Account& b) {
        return parsed.table()[a.name].node()->source().begin <
               parsed.table()[b.name].node()->source().begin;
    });
    if (accounts.empty()) {
        error = path + ": no accounts: each account is a table, [name]";
        if (parsed.table().contains(kDefaultsTable))
            error += " ([defaults] holds the settings every account takes and is no account)";
        return std::nullopt;
    }
    return accounts;
}

namespace {

// The file's bytes, up to the bound and one more (to tell a file that is too large).
bool readBounded(int fd, std::string& text) {
    char chunk[4096];
    while (text.size() <= kMaxAccountsFileBytes) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

} // namespace

std::optional<std::vector<Account>> readAccountsFile(const std::string& path, std::string& error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever when
    // none comes, before the check below could refuse it. A regular file reads the same with it.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        error = "cannot open the accounts file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The file names where the passwords are, so it is held to the password file's rules; unlike
    // a password it is never given through a pipe.
    if (!isPrivateFile(file.get(), "the accounts file", path, PrivateFileKinds::RegularOnly, error))
        return std::nullopt;
    std::string text;
    if (!readBounded(file.get(), text)) {
        error = "cannot read the accounts file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (text.size() > kMaxAccountsFileBytes) {
        error = "the accounts file " + path + " is larger than " +
                std::to_string(kMaxAccountsFileBytes) + " bytes";
        return std::nullopt;
    }
    return parseAccounts(text, path, error);
}
