// Settings: one table of everything a user can set, one row per setting with its long option, its
// accounts-file key, its range, its line of help, and what it does: how its value is read from the
// command line and from the accounts file, where it goes in the job, how the command line's value
// is laid over an account's, and how --print-config shows it. The command line's parser, the
// accounts file's reader, the command-line-over-file overlay, --print-config, the guess at a
// mistyped name and --help's list of options all read it, so that a setting is one row.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct MailboxJob;

// The most shards --shard splits the accounts into: a thousand machines share one accounts file
// before anyone needs more.
constexpr int kMaxShards = 1000;

// --shard=I/N: this run takes the accounts whose names hash to I of N.
struct Shard {
    bool fromEnvironment = false; // "auto/N": I is JOB_COMPLETION_INDEX, read when the run starts
    int index = 0;                // 0 to count - 1
    int count = 1;                // 1 to kMaxShards
};

// What only the command line chooses: which accounts run and how, or something to print instead
// of any run.
struct RunChoice {
    bool help = false;                     // "--help"
    bool version = false;                  // "--version"
    std::optional<std::string> configPath; // "--config=FILE"
    std::vector<std::string> accounts;     // "--account=NAME", each time given
    bool allAccounts = false;              // "--all-accounts"
    int parallel = 1;                      // "--parallel=N"
    std::optional<Shard> shard;            // "--shard=I/N"
    int jitterSeconds = 0;                 // "--jitter=SECONDS"
    int runMaxTimeSeconds = 0;             // "--run-max-time=SECONDS": the accounts run's bound
    bool printConfig = false;              // "--print-config": print the settings, run nothing
    bool oauth2Login = false;              // "--oauth2-login": authorize the mailbox once
};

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

// A value of the accounts file as its reader found it, so that the file's format stays in that
// reader. Untrusted.
struct KeyValue {
    std::optional<std::string> text;               // a string
    std::optional<int64_t> integer;                // a whole number
    std::optional<bool> boolean;                   // true or false
    bool array = false;                            // an array, of whatever items
    std::optional<std::vector<std::string>> texts; // an array whose items are all strings
};

// Where a setting's value goes: the job, and what only the command line chooses (null when the
// value comes from the accounts file, which chooses none of it).
struct SettingTarget {
    MailboxJob& job;
    RunChoice* run = nullptr;
};

struct Setting;

// What a setting does, in each place that meets it. A part that a setting has no use for is null;
// every row has the parts its names call for (checked when the table is compiled).
struct SettingBehaviour {
    // The command line's value (empty for an option that takes none) into `to`; returns the
    // sentence that refuses it, or nothing when it was taken. `value` is untrusted.
    std::string (*fromOption)(const Setting& row, std::string_view value,
                              SettingTarget& to) = nullptr;
    // The accounts file's value into `job`; returns the sentence that refuses it, or nothing.
    // `value` is untrusted.
    std::string (*fromKey)(const Setting& row, const KeyValue& value, MailboxJob& job) = nullptr;
    // The command line's setting, given there, laid over an account's: from `line` to `account`.
    void (*overlay)(const MailboxJob& line, MailboxJob& account) = nullptr;
    // The setting's value as --print-config shows it; nothing when it has none to show.
    std::optional<std::string> (*show)(const MailboxJob& job) = nullptr;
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
    // What a bad value on the command line needed, after "--name needs " ("a number from 1 to
    // {max}": {max} is the range's end); empty where the kind of value says it.
    std::string_view needs;
    SettingBehaviour does;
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

// How a sentence names settings: as the command line's options ("--ignore-case needs --match")
// or as the accounts file's keys ("ignore-case needs match").
enum class SettingNames { Options, Keys };

// The first of the settings of `job` that do not go together among the rules (a filter with
// rules, --ignore-case without --match, --age-from without --older-than), said in a sentence
// that names them as `names` says; nothing when they go together.
std::optional<std::string> ruleConflict(const MailboxJob& job, SettingNames names);

// The same for --oauth2 given with a password source, or with a login that takes no token.
std::optional<std::string> oauth2Conflict(const MailboxJob& job, SettingNames names);

// The same for --server-info given with what only a counting or deleting run does.
std::optional<std::string> serverInfoConflict(const MailboxJob& job, SettingNames names);

// Reads a size: decimal bytes, or with a suffix k, M or G (any case) for KiB, MiB or GiB. Nothing
// for anything else or a size beyond the range of long. `text` is untrusted.
std::optional<long> parseSize(std::string_view text);
