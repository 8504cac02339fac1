/*
 * Completes an account read from the accounts file with the run's command line and checks the
 * result before anything connects. completeAccount first lays the command line over the account
 * (overlay), recording in account.origins that the command line gave each setting. It then drops
 * shared [defaults] qualifiers that have nothing to qualify (idleDefaults). Finally it runs its
 * checks on the merged account in a fixed order and returns the first failure as "account NAME:
 * why". idleDefaults must follow overlay, so that a --match given on the command line still keeps
 * the ignore-case from [defaults].
 */
#include "account_overlay.h"

#include "command_line.h"
#include "match.h"
#include "settings.h"

namespace {

// --server-info over an account: the command line's choice of what to do replaces the file's,
// as -s replaces mode = "delete". What only a counting or deleting run does goes with it.
void showServerOnly(Account& account) {
    // Without these resets, completeAccount's server-info check would refuse an account whose file
    // asks for delete, rules, quiet, JSON or syslog, although the command line has replaced all of
    // those.
    account.serverInfo = true;
    account.mode = Mode::None;
    // Assigning a fresh MessageSelection to the account's base part clears every field that base
    // holds in one step.
    static_cast<MessageSelection&>(account) = MessageSelection{};
    account.options.quiet = false;
    account.options.report = ReportFormat::Text;
    account.options.syslog = false;
}

// Lays the long option `id`, given on the command line, over the account's setting.
void overlayOption(SettingId id, const CommandLine& line, Account& account) {
    // Each long option in line.given copies the command line's value over the file's. Options that
    // can only turn something on or off write that constant instead, as --no-pipelining writes
    // false.
    SessionOptions& options = account.options;
    switch (id) {
    case SettingId::PasswordFile:
    case SettingId::PasswordEnv:
    case SettingId::PasswordCommand:
        account.passwordSource = line.passwordSource;
        account.passwordFrom = line.passwordFrom;
        break;
    case SettingId::Pipelining:
        options.pipelining = false; // --no-pipelining
        break;
    case SettingId::Jobs:
        options.jobs = line.options.jobs;
        break;
    case SettingId::Timeout:
        options.timeoutSeconds = line.options.timeoutSeconds;
        break;
    case SettingId::MaxTime:
        options.maxTimeSeconds = line.options.maxTimeSeconds;
        break;
    case SettingId::StartTls:
        options.starttls = true;
        break;
    case SettingId::Auth:
        options.auth = line.options.auth;
        break;
    case SettingId::Quiet:
        options.quiet = true;
        break;
    case SettingId::Match:
        account.matches = line.matches;
        break;
    case SettingId::IgnoreCase:
        account.ignoreCase = true;
        break;
    case SettingId::LargerThan:
        account.largerThan = line.largerThan;
        break;
    case SettingId::OlderThan:
        account.olderThan = line.olderThan;
        break;
    case SettingId::AgeFrom:
        account.ageFrom = line.ageFrom;
        account.ageFromGiven = true;
        break;
    case SettingId::StateDir:
        account.stateDir = line.stateDir;
        break;
    case SettingId::KeepNewest:
        account.keepNewest = line.keepNewest;
        break;
    case SettingId::KeepUnder:
        account.keepUnder = line.keepUnder;
        break;
    case SettingId::Report:
        options.report = line.options.report;
        break;
    case SettingId::Summary:
        options.summary = true;
        break;
    case SettingId::Syslog:
        options.syslog = true;
        break;
    case SettingId::Retry:
        account.retries = line.retries;
        break;
    case SettingId::WaitLock:
        options.waitLock = true;
        break;
    case SettingId::TlsTrustFile:
        options.tls.trustFile = line.options.tls.trustFile;
        break;
    case SettingId::TlsFingerprint:
        options.tls.pin = line.options.tls.pin;
        break;
    case SettingId::TlsMinVersion:
        options.tls.minVersion = line.options.tls.minVersion;
        break;
    // --server-info does more than set a flag: it also clears what only a counting or deleting run
    // uses.
    case SettingId::ServerInfo:
        showServerOnly(account);
        break;
    case SettingId::OAuth2:
        account.oauth2.provider = line.oauth2.provider;
        break;
    case SettingId::OAuth2ClientId:
        account.oauth2.clientId = line.oauth2.clientId;
        break;
    case SettingId::OAuth2ClientSecretFile:
        account.oauth2.clientSecretFile = line.oauth2.clientSecretFile;
        break;
    case SettingId::OAuth2Scope:
        account.oauth2.scope = line.oauth2.scope;
        break;
    case SettingId::OAuth2Tenant:
        account.oauth2.tenant = line.oauth2.tenant;
        break;
    case SettingId::OAuth2AuthUrl:
        account.oauth2.authUrl = line.oauth2.authUrl;
        break;
    case SettingId::OAuth2DeviceUrl:
        account.oauth2.deviceUrl = line.oauth2.deviceUrl;
        break;
    case SettingId::OAuth2TokenUrl:
        account.oauth2.tokenUrl = line.oauth2.tokenUrl;
        break;
    // Mode, BodyLines and Filter are laid over by overlay() itself from their own fields of the
    // command line, so here they do nothing.
    case SettingId::OAuth2Login:
    case SettingId::Account:
    case SettingId::AllAccounts:
    case SettingId::Config:
    case SettingId::Parallel:
    case SettingId::Shard:
    case SettingId::Jitter:
    case SettingId::RunMaxTime:
    case SettingId::Help:
    case SettingId::Version:
    case SettingId::Server:
    case SettingId::User:
    case SettingId::Mode:
    case SettingId::Filter:
    case SettingId::BodyLines:
    case SettingId::PrintConfig:
        break; // not an account's setting, or not a long option
    }
}

// Notes that the command line gave the setting `id`; a password source it gives replaces the
// file's, whichever key that was.
void noteGiven(SettingId id, Account& account) {
    // Example: the file gives password-file and the command line gives --password-env.
    // PasswordFile's origin is erased, and PasswordEnv is recorded as the command line's. This
    // matches overlayOption copying the command line's source over the file's.
    if (id == SettingId::PasswordFile || id == SettingId::PasswordEnv ||
        id == SettingId::PasswordCommand)
        for (const SettingId source :
             {SettingId::PasswordFile, SettingId::PasswordEnv, SettingId::PasswordCommand})
            account.origins.erase(source);
    account.origins[id] = SettingOrigin::CommandLine;
}

// Mode, body lines and the filter are read from their own fields of the command line. Every other
// setting comes from line.given, in the order it lists them.
void overlay(Account& account, const CommandLine& line) {
    if (line.mode != Mode::None) {
        account.mode = line.mode;
        account.serverInfo = false; // -s or -d replaces the file's server-info
        noteGiven(SettingId::Mode, account);
    }
    if (line.bodyLinesGiven) {
        account.bodyLines = line.bodyLines;
        noteGiven(SettingId::BodyLines, account);
    }
    if (line.filterCmd) {
        account.filterCmd = line.filterCmd;
        noteGiven(SettingId::Filter, account);
    }
    // Each id's value is laid over first, and then its origin is noted.
    for (const SettingId id : line.given) {
        overlayOption(id, line, account);
        noteGiven(id, account);
    }
    // These two are taken from the command line whether or not it gave them, so a file cannot set
    // them.
    account.verbose = line.verbose;
    account.options.explainFailures = line.options.explainFailures;
    account.options.progress = false; // several accounts' progress lines would overwrite each other
}

// The header rules as the command line checks them, compiled once to find a bad expression
// before anything connects; the run compiles them again in its own process.
bool checkRules(const Account& account, std::string& why) {
    // The message depends on which rules are present. With a filter and keep-newest but no match
    // or larger-than, the first message is chosen; with match present, the second.
    if (account.filterFightsRules()) {
        why = account.matches.empty() && !account.largerThan
                  ? "a filter cannot be combined with older-than, keep-newest or keep-under"
                  : "a filter cannot be combined with match or larger-than";
        return false;
    }
    if (account.ignoreCaseAlone()) {
        why = "ignore-case needs match";
        return false;
    }
    if (account.ageFromAlone()) {
        why = "age-from needs older-than";
        return false;
    }
    // Compiling only tests the expressions: the result is thrown away, and compile fills `why`
    // when one is bad. With no matches there is nothing to compile.
    return account.matches.empty() ||
           HeadRules::compile(account.matches, account.ignoreCase, why).has_value();
}

} // namespace

// A shared setting of [defaults] that only qualifies another (ignore-case a match, age-from an
// older-than) is left idle in an account that has nothing for it to qualify: given once for
// all accounts, it is not the typo it would be in one account's table or on the command line.
void idleDefaults(Account& account) {
    // True only when [defaults] gave the setting. One from the account's table or the command line
    // stays, and checkRules then refuses it as alone.
    const auto fromDefaults = [&](SettingId id) {
        const auto origin = account.origins.find(id);
        return origin != account.origins.end() && origin->second == SettingOrigin::Defaults;
    };
    if (account.ignoreCaseAlone() && fromDefaults(SettingId::IgnoreCase)) {
        account.ignoreCase = false;
        account.origins.erase(SettingId::IgnoreCase);
    }
    if (account.ageFromAlone() && fromDefaults(SettingId::AgeFrom)) {
        account.ageFromGiven = false;
        // ageFrom goes back to Received together with ageFromGiven, so the account looks as if
        // age-from had not been given at all.
        account.ageFrom = AgeFrom::Received;
        account.origins.erase(SettingId::AgeFrom);
    }
}

// Each check runs on the account as overlay and idleDefaults left it. The first that fails sets
// `error` and returns false, so later checks are not reached.
bool completeAccount(Account& account, const CommandLine& line, std::string& error) {
    overlay(account, line);
    idleDefaults(account);
    const std::string prefix = "account " + account.name + ": ";
    // With --oauth2-login there may be no mode at all, since that run only logs in.
    if (account.mode == Mode::None && !account.serverInfo && !line.oauth2Login) {
        error = prefix + "needs mode = \"status\" or \"delete\" (or -s or -d)";
        return false;
    }
    if (account.serverInfoFightsOthers()) {
        error = prefix + "server-info deletes and counts nothing: it goes with none of mode, "
                         "filter, the rules, quiet, report = \"json\" and syslog";
        return false;
    }
    // A source of Argument here means neither table nor the command line chose a file, variable or
    // command.
    if (account.passwordSource == PasswordSource::Argument && account.needsPassword()) {
        error = prefix + "needs one of password-file, password-env and password-command";
        return false;
    }
    if (account.oauth2FightsPassword()) {
        error = prefix + "oauth2 brings its own access token: leave out password-file, "
                         "password-env and password-command";
        return false;
    }
    if (account.oauth2FightsAuth()) {
        error = prefix + "oauth2 logs in with auth = \"xoauth2\" (the default) or \"oauthbearer\"";
        return false;
    }
    // The "oauth2-" prefix is passed so that the messages name the settings by their key names.
    if (const std::string why = checkOAuth2Settings(account.oauth2, "oauth2-"); !why.empty()) {
        error = prefix + why;
        return false;
    }
    if (line.oauth2Login && !account.oauth2.isSet()) {
        error = prefix + "--oauth2-login needs oauth2 = \"PROVIDER\" and its keys";
        return false;
    }
    std::string why;
    account.address = parseServer(*account.server, why);
    if (!account.address) {
        error = prefix + why;
        return false;
    }
    if (account.startTlsOverTls()) {
        error = prefix + "starttls is for a plain POP3 port; pop3s:// is TLS from the start";
        return false;
    }
    if (account.tlsSettingsWithoutTls()) {
        error =
            prefix +
            "tls-trust-file, tls-fingerprint and tls-min-version need TLS: pop3s:// or starttls";
        return false;
    }
    // The header rules are checked last but one, after every cheaper test has passed, because they
    // compile expressions.
    if (!checkRules(account, why)) {
        error = prefix + why;
        return false;
    }
    // The command line's -v was copied over in overlay, so this conflict can arise only here,
    // after the merge.
    if (account.quietFightsVerbose()) {
        error = prefix + "quiet and -v ask for opposite things: give one of them";
        return false;
    }
    return true;
}
