#include "front/accounts/account_overlay.h"

#include "front/cli/command_line.h"
#include "job/setting_checks.h"
#include "job/settings.h"
#include "judge/match.h"

namespace {

// Notes that the command line gave the setting `id`; a password source it gives replaces the
// file's, whichever key that was.
void noteGiven(SettingId id, Account& account) {
    if (id == SettingId::PasswordFile || id == SettingId::PasswordEnv ||
        id == SettingId::PasswordCommand)
        for (const SettingId source :
             {SettingId::PasswordFile, SettingId::PasswordEnv, SettingId::PasswordCommand})
            account.origins.erase(source);
    account.origins[id] = SettingOrigin::CommandLine;
}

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
    for (const SettingId id : line.given) {
        if (const auto overlay = setting(id).does.overlay)
            overlay(line, account);
        noteGiven(id, account);
    }
    account.verbose = line.verbose;
    account.options.explainFailures = line.options.explainFailures;
    account.options.progress = false; // several accounts' progress lines would overwrite each other
}

// The header rules as the command line checks them, compiled once to find a bad expression
// before anything connects; the run compiles them again in its own process.
bool checkRules(const Account& account, std::string& why) {
    if (auto conflict = ruleConflict(account, SettingNames::Keys)) {
        why = std::move(*conflict);
        return false;
    }
    return account.matches.empty() ||
           HeadRules::compile(account.matches, account.ignoreCase, why).has_value();
}

} // namespace

// A shared setting of [defaults] that only qualifies another (ignore-case a match, age-from an
// older-than) is left idle in an account that has nothing for it to qualify: given once for
// all accounts, it is not the typo it would be in one account's table or on the command line.
void idleDefaults(Account& account) {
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
        account.ageFrom = AgeFrom::Received;
        account.origins.erase(SettingId::AgeFrom);
    }
}

bool completeAccount(Account& account, const CommandLine& line, std::string& error) {
    overlay(account, line);
    idleDefaults(account);
    const std::string prefix = "account " + account.name + ": ";
    if (account.mode == Mode::None && !account.serverInfo && !line.oauth2Login) {
        error = prefix + "needs mode = \"status\" or \"delete\" (or -s or -d)";
        return false;
    }
    if (const auto conflict = serverInfoConflict(account, SettingNames::Keys)) {
        error = prefix + *conflict;
        return false;
    }
    if (account.passwordSource == PasswordSource::Argument && account.needsPassword()) {
        error = prefix + "needs one of password-file, password-env and password-command";
        return false;
    }
    if (const auto conflict = oauth2Conflict(account, SettingNames::Keys)) {
        error = prefix + *conflict;
        return false;
    }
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
    if (!checkRules(account, why)) {
        error = prefix + why;
        return false;
    }
    if (account.quietFightsVerbose()) {
        error = prefix + "quiet and -v ask for opposite things: give one of them";
        return false;
    }
    return true;
}
