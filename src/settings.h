// Settings: one table of everything a user can set, one row per setting with its long option, its
// accounts-file key, its range and its line of help. The command line's parser, the accounts
// file's reader, the command-line-over-file overlay, the guess at a mistyped name and --help's
// list of options all read it, so that a setting is added in one place; each front end then has
// one case per setting, which the compiler insists on (the switches over SettingId have no
// default).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Every setting. The order is --help's.
enum class SettingId {
    PasswordFile,
    PasswordEnv,
    PasswordCommand,
    StartTls,
    Auth,
    Timeout,
    MaxTime,
    Quiet,
    Account,
    AllAccounts,
    Config,
    Parallel,
    Pipelining,
    Jobs,
    Match,
    IgnoreCase,
    LargerThan,
    OlderThan,
    AgeFrom,
    StateDir,
    KeepNewest,
    KeepUnder,
    Report,
    Summary,
    Syslog,
    Retry,
    WaitLock,
    Shard,
    Jitter,
    RunMaxTime,
    Help,
    Version,
    // Only in the accounts file: the command line gives these as arguments and flags.
    Server,
    User,
    Mode,
    Filter,
    BodyLines,
    // Command line only: what the run would use, and where each setting came from.
    PrintConfig,
    // TLS trust and the server's own account of itself.
    TlsTrustFile,
    TlsFingerprint,
    TlsMinVersion,
    ServerInfo,
    // OAuth 2.0: the provider, the application registered with it, and the one-time login.
    OAuth2,
    OAuth2ClientId,
    OAuth2ClientSecretFile,
    OAuth2Scope,
    OAuth2Tenant,
    OAuth2AuthUrl,
    OAuth2DeviceUrl,
    OAuth2TokenUrl,
    OAuth2Login,
};

// One setting. A number's range is the same in every front end that takes it.
struct Setting {
    SettingId id;
    std::string_view option; // "--jobs"; empty: not a long option
    std::string_view key;    // "jobs"; empty: not a key of the accounts file
    bool takesValue;         // on the command line: "--name=value" or "--name value"
    long min = 0, max = 0;   // a number's range
    std::string_view usage;  // how --help writes it ("--jobs=N"); empty for file-only keys
    std::string_view help;   // --help's lines for it, joined by "\n"
};

// Where a setting of a run came from, for --print-config; a setting with none is the program's
// own default. The later one wins: the accounts file's [defaults] table, then the account's own
// table, then the command line.
enum class SettingOrigin { Defaults, Account, CommandLine };

// The settings a run was given, each with where its value came from.
using SettingOrigins = std::map<SettingId, SettingOrigin>;

// A long option the command line knows, and whether it takes a value.
struct LongOption {
    std::string_view name; // "--timeout"
    bool takesValue;       // given as "--name=value" or as "--name value"
};

// Every setting, in --help's order.
std::span<const Setting> settings();

// Every long option the command line knows, in --help's order.
std::span<const LongOption> longOptions();

// The setting the long option `name` ("--name", without "=value") names; null when unknown.
// `name` is untrusted.
const Setting* settingForOption(std::string_view name);

// The setting the accounts-file key `key` names; null when unknown. `key` is untrusted.
const Setting* settingForKey(std::string_view key);

// The setting of `id`: every id has a row.
const Setting& setting(SettingId id);

// The known long option, or the known key, nearest to `typed` (a name without "=value"), when it
// is close enough to be a typo of it. `typed` is untrusted.
std::optional<std::string_view> nearestOption(std::string_view typed);
std::optional<std::string_view> nearestKey(std::string_view typed);

// --help's list of long options: each usage in a column, its help beside it.
std::string optionHelp();

// Reads a size: decimal bytes, or with a suffix k, M or G (any case) for KiB, MiB or GiB. Nothing
// for anything else or a size beyond the range of long. `text` is untrusted.
std::optional<long> parseSize(std::string_view text);
