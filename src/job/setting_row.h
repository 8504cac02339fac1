// One row of the settings table, as a type: which setting it is, its names and range, and what it
// does in each place that meets it (settings.h holds the table itself, setting_values.h the kinds
// of value most rows take). Also the part of the command line that only it chooses (RunChoice),
// where some rows put their values.
#pragma once

#include <cstdint>
#include <optional>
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
