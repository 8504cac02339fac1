/*
 * Builds one table of every setting at compile time. Each row pairs an id with its option and key
 * names, a number's range, --help's text, and the parts that read, overlay and show its value;
 * these parts come from a kind in setting_values.h or from a setting's own functions through
 * own(). Two static_asserts hold the table to SettingId's order and to having each part its names
 * require. The command line's option list is derived from the table in its order. The public
 * functions only read the table: by id as an index, by option or key through a linear search, by
 * nearest name, and as --help's text.
 */
#include "job/settings.h"

#include "base/nearest.h"
#include "base/numbers.h"
#include "job/job.h"
#include "job/setting_values.h"
#include "net/sasl.h"

#include <climits>
#include <vector>

namespace {

// The most accounts run at once with --parallel: each is a process with a connection and maybe
// filters of its own, and a mail server takes a few dozen logins from one address before it
// throttles them.
constexpr long kMaxParallel = 64;

// The most times --retry runs an account again: with the delay doubling from a few seconds, ten
// tries span hours, and a server that says "later" for longer than that needs a person.
constexpr long kMaxRetries = 10;

using namespace setting_kind;

// The words of the settings that take one of a few, in the order their refusals list them.
constexpr Word<SaslMechanism> kAuthWords[] = {{"user", SaslMechanism::User},
                                              {"plain", SaslMechanism::Plain},
                                              {"xoauth2", SaslMechanism::XOAuth2},
                                              {"oauthbearer", SaslMechanism::OAuthBearer}};
// Three words make refusals read "one of received, date, first-seen"; two words, as in the next
// arrays, make them read "json or text".
constexpr Word<AgeFrom> kAgeFromWords[] = {
    {"received", AgeFrom::Received}, {"date", AgeFrom::Date}, {"first-seen", AgeFrom::FirstSeen}};
constexpr Word<ReportFormat> kReportWords[] = {{"json", ReportFormat::Json},
                                               {"text", ReportFormat::Text}};
// Mode's row has no option, so these words are only ever read from the file and are quoted in its
// refusal.
constexpr Word<Mode> kModeWords[] = {{"status", Mode::Status}, {"delete", Mode::Delete}};
constexpr Word<TlsVersion> kTlsVersionWords[] = {{"1.2", TlsVersion::V1_2},
                                                 {"1.3", TlsVersion::V1_3}};
// Only the --auth row passes true for any case, so these providers, like the other words here,
// match only when written exactly as shown.
constexpr Word<OAuth2Provider> kOAuth2ProviderWords[] = {{"google", OAuth2Provider::Google},
                                                         {"microsoft", OAuth2Provider::Microsoft},
                                                         {"custom", OAuth2Provider::Custom}};

// --age-from is noted as given: without --older-than it is refused, not left idle.
constexpr auto noteAgeFromGiven = [](MailboxJob& job) { job.ageFromGiven = true; };

// The parts of a setting unlike any kind, each a function of its own (nullptr: a part it has no
// use for). Each is called from a function of this file, so that the table's check below can tell
// at compile time which parts a row has (the address of a function defined elsewhere is not a
// constant that a check may compare, under UndefinedBehaviorSanitizer).
template <auto fromOption, auto fromKey = nullptr, auto overlay = nullptr, auto show = nullptr>
constexpr SettingBehaviour own() {
    // A part left as the default template argument has type nullptr_t. Any function given makes
    // the test true, and if constexpr then fills only that part.
    const auto given = [](auto part) { return !std::is_same_v<decltype(part), std::nullptr_t>; };
    SettingBehaviour does;
    // Each part is a captureless lambda that calls the named function. It converts to a function
    // pointer of this file, which the table's checks can compare with nullptr during compilation.
    if constexpr (given(fromOption))
        does.fromOption = [](const Setting& row, std::string_view value, SettingTarget& to) {
            return fromOption(row, value, to);
        };
    if constexpr (given(fromKey))
        does.fromKey = [](const Setting& row, const KeyValue& value, MailboxJob& job) {
            return fromKey(row, value, job);
        };
    if constexpr (given(overlay))
        does.overlay = [](const MailboxJob& line, MailboxJob& account) { overlay(line, account); };
    if constexpr (given(show))
        does.show = [](const MailboxJob& job) { return show(job); };
    // Parts not given keep SettingBehaviour's nullptr.
    return does;
}

// A kind's behaviour with a --print-config line of the setting's own.
constexpr SettingBehaviour withShow(SettingBehaviour does,
                                    std::optional<std::string> (*show)(const MailboxJob&)) {
    // Only show is replaced; the kind's reading and overlay stay. OAuth2Scope's row passes own()'s
    // show, so the pointer is one of this file's lambdas.
    does.show = show;
    return does;
}

// A kind's behaviour with an overlay of the setting's own.
constexpr SettingBehaviour withOverlay(SettingBehaviour does,
                                       void (*overlay)(const MailboxJob&, MailboxJob&)) {
    // Used for ServerInfo: flag()'s reading and show stay, and serverInfoOverlay replaces flag()'s
    // plain copy of the field.
    does.overlay = overlay;
    return does;
}

// Where the settings of a kind go: in the job, or in the command line's RunChoice.
// clang-format off
constexpr auto startTlsField = [](auto& job) -> auto& { return job.options.starttls; };
// Each lambda returns auto& from a generic parameter. The same lambda therefore gives a writable
// field for a job being filled and a const field for show's const job.
constexpr auto authField = [](auto& job) -> auto& { return job.options.auth; };
constexpr auto timeoutSecondsField = [](auto& job) -> auto& { return job.options.timeoutSeconds; };
constexpr auto maxTimeSecondsField = [](auto& job) -> auto& { return job.options.maxTimeSeconds; };
constexpr auto quietField = [](auto& job) -> auto& { return job.options.quiet; };
// The RunChoice fields go only to runFlag and runNumber, which write through to.run and have no
// key, overlay or show.
constexpr auto allAccountsField = [](auto& run) -> auto& { return run.allAccounts; };
constexpr auto parallelField = [](auto& run) -> auto& { return run.parallel; };
constexpr auto pipeliningField = [](auto& job) -> auto& { return job.options.pipelining; };
constexpr auto jobsField = [](auto& job) -> auto& { return job.options.jobs; };
constexpr auto ignoreCaseField = [](auto& job) -> auto& { return job.ignoreCase; };
constexpr auto largerThanField = [](auto& job) -> auto& { return job.largerThan; };
constexpr auto ageFromField = [](auto& job) -> auto& { return job.ageFrom; };
constexpr auto stateDirField = [](auto& job) -> auto& { return job.stateDir; };
constexpr auto keepNewestField = [](auto& job) -> auto& { return job.keepNewest; };
constexpr auto keepUnderField = [](auto& job) -> auto& { return job.keepUnder; };
constexpr auto reportField = [](auto& job) -> auto& { return job.options.report; };
constexpr auto summaryField = [](auto& job) -> auto& { return job.options.summary; };
constexpr auto syslogField = [](auto& job) -> auto& { return job.options.syslog; };
constexpr auto retriesField = [](auto& job) -> auto& { return job.retries; };
constexpr auto waitLockField = [](auto& job) -> auto& { return job.options.waitLock; };
constexpr auto jitterSecondsField = [](auto& run) -> auto& { return run.jitterSeconds; };
constexpr auto runMaxTimeSecondsField = [](auto& run) -> auto& { return run.runMaxTimeSeconds; };
constexpr auto helpField = [](auto& run) -> auto& { return run.help; };
constexpr auto versionField = [](auto& run) -> auto& { return run.version; };
constexpr auto serverField = [](auto& job) -> auto& { return job.server; };
constexpr auto userField = [](auto& job) -> auto& { return job.user; };
constexpr auto modeField = [](auto& job) -> auto& { return job.mode; };
constexpr auto bodyLinesField = [](auto& job) -> auto& { return job.bodyLines; };
constexpr auto printConfigField = [](auto& run) -> auto& { return run.printConfig; };
constexpr auto tlsTrustFileField = [](auto& job) -> auto& { return job.options.tls.trustFile; };
constexpr auto tlsMinVersionField = [](auto& job) -> auto& { return job.options.tls.minVersion; };
constexpr auto serverInfoField = [](auto& job) -> auto& { return job.serverInfo; };
constexpr auto oauth2ProviderField = [](auto& job) -> auto& { return job.oauth2.provider; };
constexpr auto oauth2ClientIdField = [](auto& job) -> auto& { return job.oauth2.clientId; };
constexpr auto oauth2ClientSecretFileField = [](auto& job) -> auto& { return job.oauth2.clientSecretFile; };
constexpr auto oauth2ScopeField = [](auto& job) -> auto& { return job.oauth2.scope; };
constexpr auto oauth2TenantField = [](auto& job) -> auto& { return job.oauth2.tenant; };
constexpr auto oauth2AuthUrlField = [](auto& job) -> auto& { return job.oauth2.authUrl; };
constexpr auto oauth2DeviceUrlField = [](auto& job) -> auto& { return job.oauth2.deviceUrl; };
constexpr auto oauth2TokenUrlField = [](auto& job) -> auto& { return job.oauth2.tokenUrl; };
constexpr auto oauth2LoginField = [](auto& run) -> auto& { return run.oauth2Login; };
// clang-format on

using enum SettingId;

// The columns are id, option, key, takesValue, min, max, usage, help, needs and behaviour; min and
// max stay 0 for rows that take no number. An empty option marks a file-only row (server, user,
// mode, filter, body-lines), and an empty key marks a command-line-only row. Pipelining's option
// is --no-pipelining and uses flag with false, so the option turns pipelining off while the file's
// key sets either value. The rows must stay in SettingId's order.
constexpr Setting kSettings[] = {
    {PasswordFile, "--password-file", "password-file", true, 0, 0, "--password-file=FILE",
     "Read the password from the first line of FILE, which must\n"
     "be private (chmod 600); leave the password argument out",
     "the name of a file", own<passwordFromOption, passwordFromKey, passwordOverlay>()},
    {PasswordEnv, "--password-env", "password-env", true, 0, 0, "--password-env=NAME",
     "Take the password from the environment variable NAME and\n"
     "leave the password argument out",
     "the name of an environment variable",
     own<passwordFromOption, passwordFromKey, passwordOverlay>()},
    {PasswordCommand, "--password-command", "password-command", true, 0, 0,
     "--password-command=CMD",
     "Run CMD with /bin/sh -c and take the first line it prints\n"
     "as the password (or access token); leave the password\n"
     "argument out. CMD may take --max-time, or 60 s without\n"
     "it: a helper that waits for a browser login needs more",
     "a command", own<passwordFromOption, passwordFromKey, passwordOverlay>()},
    {StartTls, "--starttls", "starttls", false, 0, 0, "--starttls",
     "Ask for TLS with STLS before logging in on a plain port\n"
     "(110); without it offered, end with exit status 2",
     "", flag<startTlsField>()},
    {Auth, "--auth", "auth", true, 0, 0, "--auth=MECH",
     "Log in with user (USER and PASS, the default), plain,\n"
     "xoauth2 or oauthbearer; for the last two the password is\n"
     "an OAuth 2.0 access token",
     "", word<authField, kAuthWords, true>()},
    {Timeout, "--timeout", "timeout", true, 0, kMaxTimeoutSeconds, "--timeout=SECONDS",
     "Wait at most SECONDS for any one lookup, connect, send or\n"
     "whole reply line (default 300; 0: no limit); when the time\n"
     "runs out, end with exit status 2",
     "a number of seconds from 0 (no limit) to {max}", number<timeoutSecondsField>()},
    {MaxTime, "--max-time", "max-time", true, 0, kMaxTimeoutSeconds, "--max-time=SECONDS",
     "End the whole run after SECONDS (default 0: no limit), as\n"
     "for --timeout; exit status 4 if QUIT was already sent.\n"
     "In a run of accounts it bounds each account's own run",
     "a number of seconds from 0 (no limit) to {max}", number<maxTimeSecondsField>()},
    {Quiet, "--quiet", "quiet", false, 0, 0, "--quiet",
     "Print nothing on standard output when all goes well; the\n"
     "server's refusals and every error are still printed",
     "", flag<quietField>()},
    {Account, "--account", "", true, 0, 0, "--account=NAME",
     "Run the account NAME of the accounts file (repeatable);\n"
     "server, user and password then come from the file",
     "", own<accountFromOption>()},
    {AllAccounts, "--all-accounts", "", false, 0, 0, "--all-accounts",
     "Run every account of the accounts file", "", runFlag<allAccountsField>()},
    {Config, "--config", "", true, 0, 0, "--config=FILE",
     "The accounts file (default $XDG_CONFIG_HOME/mailbroom/\n"
     "accounts.toml or ~/.config/mailbroom/accounts.toml)",
     "", own<configFromOption>()},
    {Parallel, "--parallel", "", true, 1, kMaxParallel, "--parallel=N",
     "Run up to N accounts at once (1 to 64; default 1)", "a number from 1 to {max}",
     runNumber<parallelField>()},
    // The file's "pipelining = false" is the command line's --no-pipelining.
    {Pipelining, "--no-pipelining", "pipelining", false, 0, 0, "--no-pipelining",
     "Send one command at a time even when the server pipelines", "",
     flag<pipeliningField, false>()},
    {Jobs, "--jobs", "jobs", true, 1, kMaxJobs, "--jobs=N",
     "Run up to N filter commands at once (1 to 64; default 1)", "a number from 1 to {max}",
     number<jobsField>()},
    {Match, "--match", "match", true, 0, 0, "--match=REGEX",
     "Select a message when a line of its head matches REGEX\n"
     "(PCRE2, as grep -P), judged here instead of by -e; header\n"
     "fields unfolded and RFC 2047 words decoded. Repeatable:\n"
     "any match selects. Not with -e",
     "an expression", own<matchFromOption, matchFromKey, matchOverlay, matchShow>()},
    {IgnoreCase, "--ignore-case", "ignore-case", false, 0, 0, "--ignore-case",
     "Match every --match expression without regard to case", "", flag<ignoreCaseField>()},
    {LargerThan, "--larger-than", "larger-than", true, 0, 0, "--larger-than=SIZE",
     "Select a message whose size (LIST) is above SIZE bytes;\n"
     "k, M, G for KiB, MiB, GiB. With --match, either selects",
     "", size<largerThanField>()},
    {OlderThan, "--older-than", "older-than", true, 0, 0, "--older-than=AGE",
     "Select a message older than AGE: 12h, 30d (or 30), 2w.\n"
     "Its age comes from --age-from; a message with no usable\n"
     "date, or one dated ahead of now, is never selected",
     "an age: hours, days or weeks, as 12h, 30d or 2w",
     own<olderThanFromOption, olderThanFromKey, olderThanOverlay, olderThanShow>()},
    {AgeFrom, "--age-from", "age-from", true, 0, 0, "--age-from=FROM",
     "received (the topmost Received field's date; Date when\n"
     "there is none; the default), date (the Date field), or\n"
     "first-seen (when this program first saw the message's\n"
     "UIDL: the first run deletes nothing)",
     "", word<ageFromField, kAgeFromWords, false, noteAgeFromGiven>()},
    {StateDir, "--state-dir", "state-dir", true, 0, 0, "--state-dir=DIR",
     "Keep first-seen times in DIR (default $XDG_STATE_HOME/\n"
     "mailbroom or ~/.local/state/mailbroom)",
     "", path<stateDirField>()},
    {KeepNewest, "--keep-newest", "keep-newest", true, 0, INT_MAX, "--keep-newest=N",
     "Never delete the N newest messages, whatever selects\n"
     "them; with -d alone, delete all the others",
     "a number of messages", count<keepNewestField>()},
    {KeepUnder, "--keep-under", "keep-under", true, 0, 0, "--keep-under=SIZE",
     "After the rules, also select the oldest messages until\n"
     "the rest total at most SIZE (LIST sizes; k, M, G)",
     "", size<keepUnderField>()},
    {Report, "--report", "report", true, 0, 0, "--report=json",
     "Print JSON Lines instead of the usual lines: an object\n"
     "per message judged and one per run",
     "", word<reportField, kReportWords>()},
    {Summary, "--summary", "", false, 0, 0, "--summary",
     "End with one line on standard error: what was deleted\n"
     "and what is kept",
     "", flag<summaryField>()},
    {Syslog, "--syslog", "syslog", false, 0, 0, "--syslog",
     "Log one line per run through syslog (facility mail)", "", flag<syslogField>()},
    {Retry, "--retry", "retry", true, 0, kMaxRetries, "--retry=N",
     "Run a mailbox that ended with exit status 6 (try\n"
     "again later) up to N more times, waiting twice as long\n"
     "each time, within --max-time",
     "a number from 0 to {max}", number<retriesField>()},
    {WaitLock, "--wait-lock", "wait-lock", false, 0, 0, "--wait-lock",
     "Wait for another run on the same mailbox to end (within\n"
     "--max-time) instead of ending with exit status 6",
     "", flag<waitLockField>()},
    {Shard, "--shard", "", true, 0, kMaxShards, "--shard=I/N",
     "Run only the accounts whose names hash to I of N (0 to\n"
     "N-1; auto/N: I from JOB_COMPLETION_INDEX)",
     "I/N, with N from 1 to {max} and I from 0 to N-1, or auto/N", own<shardFromOption>()},
    {Jitter, "--jitter", "", true, 0, kMaxTimeoutSeconds, "--jitter=SECONDS",
     "Sleep a random time up to SECONDS before the first\n"
     "account; it counts against --run-max-time, not against\n"
     "an account's --max-time",
     "a number of seconds from 0 to {max}", runNumber<jitterSecondsField>()},
    {RunMaxTime, "--run-max-time", "", true, 0, kMaxTimeoutSeconds, "--run-max-time=SECONDS",
     "End a run of accounts after SECONDS in all, from its\n"
     "start (default 0: no limit): no account starts after it,\n"
     "and those running end at it as at --max-time",
     "a number of seconds from 0 to {max}", runNumber<runMaxTimeSecondsField>()},
    {Help, "--help", "", false, 0, 0, "--help", "Print this help and exit", "",
     runFlag<helpField>()},
    {Version, "--version", "", false, 0, 0, "--version", "Print the version and exit", "",
     runFlag<versionField>()},
    {Server, "", "server", true, 0, 0, "", "", "", text<serverField>()},
    {User, "", "user", true, 0, 0, "", "", "", text<userField>()},
    {Mode, "", "mode", true, 0, 0, "", "", "", word<modeField, kModeWords>()},
    {Filter, "", "filter", true, 0, 0, "", "", "",
     own<nullptr, filterFromKey, nullptr, filterShow>()},
    {BodyLines, "", "body-lines", true, 0, INT_MAX, "", "", "", number<bodyLinesField>()},
    {PrintConfig, "--print-config", "", false, 0, 0, "--print-config",
     "Print each chosen account's settings and where each came\n"
     "from (default, account, command line), then exit 0;\n"
     "connects to nothing. A password shows only its source",
     "", runFlag<printConfigField>()},
    {TlsTrustFile, "--tls-trust-file", "tls-trust-file", true, 0, 0, "--tls-trust-file=FILE",
     "Trust the certificate authorities in FILE (PEM) for\n"
     "this server instead of the system's",
     "", text<tlsTrustFileField>()},
    {TlsFingerprint, "--tls-fingerprint", "tls-fingerprint", true, 0, 0, "--tls-fingerprint=SHA256",
     "Accept only the server certificate with this SHA-256\n"
     "fingerprint (AB:CD:..., as openssl x509 -fingerprint\n"
     "-sha256 prints it); its chain and names are then not\n"
     "checked. Another certificate: exit status 2",
     "a SHA-256 fingerprint: 32 bytes in hexadecimal separated by colons (AB:CD:...), as openssl "
     "x509 -noout -fingerprint -sha256 prints it after \"=\"",
     own<fingerprintFromOption, fingerprintFromKey, fingerprintOverlay, fingerprintShow>()},
    {TlsMinVersion, "--tls-min-version", "tls-min-version", true, 0, 0, "--tls-min-version=V",
     "The oldest TLS version to speak: 1.2 (the default) or 1.3", "",
     word<tlsMinVersionField, kTlsVersionWords>()},
    {ServerInfo, "--server-info", "server-info", false, 0, 0, "--server-info",
     "Show the server's greeting, capabilities and TLS\n"
     "certificate instead of -s or -d; log in and count only\n"
     "when a user name and password are given. Deletes nothing",
     "", withOverlay(flag<serverInfoField>(), own<nullptr, nullptr, serverInfoOverlay>().overlay)},
    {OAuth2, "--oauth2", "oauth2", true, 0, 0, "--oauth2=PROVIDER",
     "Log in with OAuth 2.0 tokens from google, microsoft or\n"
     "custom, kept and refreshed by this program after one\n"
     "--oauth2-login; no password argument or source",
     "", word<oauth2ProviderField, kOAuth2ProviderWords>()},
    {OAuth2ClientId, "--oauth2-client-id", "oauth2-client-id", true, 0, 0, "--oauth2-client-id=ID",
     "The client id of the application registered with the\n"
     "provider",
     "", text<oauth2ClientIdField>()},
    {OAuth2ClientSecretFile, "--oauth2-client-secret-file", "oauth2-client-secret-file", true, 0, 0,
     "--oauth2-client-secret-file=FILE",
     "Send the client secret in the first line of FILE (private,\n"
     "as the password file), for an application that has one",
     "", path<oauth2ClientSecretFileField>()},
    {OAuth2Scope, "--oauth2-scope", "oauth2-scope", true, 0, 0, "--oauth2-scope=SCOPES",
     "Ask for SCOPES (blank-separated) instead of the provider's\n"
     "POP3 scope",
     "",
     withShow(text<oauth2ScopeField>(), own<nullptr, nullptr, nullptr, oauth2ScopeShow>().show)},
    {OAuth2Tenant, "--oauth2-tenant", "oauth2-tenant", true, 0, 0, "--oauth2-tenant=TENANT",
     "Microsoft's tenant (default common)", "", text<oauth2TenantField>()},
    {OAuth2AuthUrl, "--oauth2-auth-url", "oauth2-auth-url", true, 0, 0, "--oauth2-auth-url=URL",
     "custom: the authorization endpoint (code grant, PKCE)", "", text<oauth2AuthUrlField>()},
    {OAuth2DeviceUrl, "--oauth2-device-url", "oauth2-device-url", true, 0, 0,
     "--oauth2-device-url=URL", "custom: the device authorization endpoint", "",
     text<oauth2DeviceUrlField>()},
    {OAuth2TokenUrl, "--oauth2-token-url", "oauth2-token-url", true, 0, 0, "--oauth2-token-url=URL",
     "custom: the token endpoint", "", text<oauth2TokenUrlField>()},
    {OAuth2Login, "--oauth2-login", "", false, 0, 0, "--oauth2-login",
     "Authorize this mailbox once at its provider (a code to\n"
     "enter, or a browser page), keep its refresh token in the\n"
     "state folder and exit; no -s or -d",
     "", runFlag<oauth2LoginField>()},
};

// The rows in the order of SettingId, so that setting(id) is an index.
constexpr bool rowsFollowTheIds() {
    // Example: a row moved one place out of order has an id that differs from its index, and the
    // static_assert below then stops the build.
    for (size_t i = 0; i < std::size(kSettings); ++i)
        if (static_cast<size_t>(kSettings[i].id) != i)
            return false;
    return true;
}
// This check lets setting(id) index the array instead of searching it.
static_assert(rowsFollowTheIds(), "kSettings must list the settings in the order of SettingId");

// Every row does what its names promise: a long option is read from the command line, a key from
// the accounts file and shown by --print-config, and a setting that has both is laid over an
// account. (The password has a line of its own in --print-config.) A new setting without its
// part does not compile.
constexpr bool everyRowDoesItsPart() {
    for (const Setting& row : kSettings) {
        // The three password rows are built by own() with no show part, so they alone may pass
        // without one.
        const bool password =
            row.id == PasswordFile || row.id == PasswordEnv || row.id == PasswordCommand;
        // The four refusals in turn: an option that no fromOption reads, a key that no fromKey
        // reads, a key with nothing for --print-config, and a setting in both places with no
        // overlay. Example: --summary has an option but no key, so it needs only fromOption.
        if ((!row.option.empty() && row.does.fromOption == nullptr) ||
            (!row.key.empty() && row.does.fromKey == nullptr) ||
            (!row.key.empty() && row.does.show == nullptr && !password) ||
            (!row.key.empty() && !row.option.empty() && row.does.overlay == nullptr))
            return false;
    }
    return true;
}
// A row whose names ask for a part it lacks stops the build here with this message.
static_assert(everyRowDoesItsPart(), "a row of kSettings lacks what its option or key needs");

// Counted first because std::array's size must be a constant; the result sizes collectOptions'
// array.
constexpr size_t countOptions() {
    size_t count = 0;
    for (const Setting& row : kSettings)
        count += row.option.empty() ? 0 : 1;
    return count;
}

// Copies the name and takesValue of each row that has an option, in table order. next never passes
// the array's end, because the array was sized by the same test.
constexpr std::array<LongOption, countOptions()> collectOptions() {
    std::array<LongOption, countOptions()> options{};
    size_t next = 0;
    for (const Setting& row : kSettings)
        if (!row.option.empty())
            options[next++] = LongOption{row.option, row.takesValue};
    return options;
}

// Built during compilation, so longOptions() returns a span over a constant.
constexpr std::array<LongOption, countOptions()> kLongOptions = collectOptions();

// Where --help's help column starts: two blanks after the longest usage that fits before it.
constexpr size_t kHelpColumn = 22;

// The member pointer picks the option column or the key column, and rows with that column empty
// are skipped. A new vector is built on each call.
std::vector<std::string_view> names(std::string_view Setting::*name) {
    std::vector<std::string_view> found;
    for (const Setting& row : kSettings)
        if (!(row.*name).empty())
            found.push_back(row.*name);
    return found;
}

} // namespace

// A span over the static table, in SettingId's order and valid for the whole run.
std::span<const Setting> settings() {
    return kSettings;
}

// The long options in table order, which is also --help's order.
std::span<const LongOption> longOptions() {
    return kLongOptions;
}

// A plain index, correct because of rowsFollowTheIds. id must be one of SettingId's enumerators.
const Setting& setting(SettingId id) {
    return kSettings[static_cast<size_t>(id)];
}

// The empty test makes an empty name find nothing, instead of the first file-only row, whose
// option is also empty.
const Setting* settingForOption(std::string_view name) {
    for (const Setting& row : kSettings)
        if (!row.option.empty() && row.option == name)
            return &row;
    return nullptr;
}

// In the same way, an empty key finds nothing instead of a command-line-only row.
const Setting* settingForKey(std::string_view key) {
    for (const Setting& row : kSettings)
        if (!row.key.empty() && row.key == key)
            return &row;
    return nullptr;
}

// The candidates are every long option of the table; which one is nearest is nearestWord's choice.
std::optional<std::string_view> nearestOption(std::string_view typed) {
    return nearestWord(typed, names(&Setting::option));
}

// The candidates are every key of the accounts file, which leaves out the command-line-only rows.
std::optional<std::string_view> nearestKey(std::string_view typed) {
    return nearestWord(typed, names(&Setting::key));
}

// Each row with a usage gives its usage, then blanks up to column 22, then its help with every
// later line indented to that column. Example: "--password-file=FILE" has 20 characters and gets 2
// blanks. "--password-command=CMD" has 22, more than the 20 that fit, so its help starts on the
// next line after 22 blanks.
std::string optionHelp() {
    std::string text;
    for (const Setting& row : kSettings) {
        // File-only rows have no usage, so they stay out of --help.
        if (row.usage.empty())
            continue;
        text += row.usage;
        // A usage too long for the column has its help start on the next line.
        if (row.usage.size() + 2 > kHelpColumn)
            text += "\n" + std::string(kHelpColumn, ' ');
        else
            text += std::string(kHelpColumn - row.usage.size(), ' ');
        // The help is copied one character at a time so that each "\n" inside it is followed by
        // the indent for the next line.
        for (const char c : row.help) {
            text += c;
            if (c == '\n')
                text += std::string(kHelpColumn, ' ');
        }
        // The help strings end without "\n", so this closes the row's last line without adding an
        // indent.
        text += '\n';
    }
    return text;
}
