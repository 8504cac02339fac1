/*
 * Words the settings of a mailbox job that do not go together. MailboxJob's own predicates decide
 * each conflict, and nameIn takes each setting's name from the settings table, as its command-line
 * option or as its accounts-file key. That way one check serves both front ends. Each function
 * returns its first conflict, or nothing when the job is fine.
 */
#include "job/setting_checks.h"

#include "job/job.h"
#include "job/settings.h"

namespace {

// The `names` argument picks which spelling of the table row is used in the message.
std::string nameIn(SettingId id, SettingNames names) {
    const Setting& row = setting(id);
    return std::string(names == SettingNames::Options ? row.option : row.key);
}

} // namespace

std::optional<std::string> ruleConflict(const MailboxJob& job, SettingNames names) {
    const auto name = [names](SettingId id) { return nameIn(id, names); };
    if (job.filterFightsRules()) {
        const std::string filter = names == SettingNames::Options ? "-e" : "a filter";
        // With neither --match nor --larger-than set, the rule that clashes with the filter must
        // be --older-than or one of the guards, so only those are named.
        if (job.matches.empty() && !job.largerThan)
            return filter + " cannot be combined with " + name(SettingId::OlderThan) + ", " +
                   name(SettingId::KeepNewest) + " or " + name(SettingId::KeepUnder);
        return filter + " cannot be combined with " + name(SettingId::Match) + " or " +
               name(SettingId::LargerThan);
    }
    // A filter conflict is reported before a lone --ignore-case or a lone --age-from.
    if (job.ignoreCaseAlone())
        return name(SettingId::IgnoreCase) + " needs " + name(SettingId::Match);
    if (job.ageFromAlone())
        return name(SettingId::AgeFrom) + " needs " + name(SettingId::OlderThan);
    return std::nullopt;
}

std::optional<std::string> oauth2Conflict(const MailboxJob& job, SettingNames names) {
    const auto name = [names](SettingId id) { return nameIn(id, names); };
    if (job.oauth2FightsPassword())
        return name(SettingId::OAuth2) + " brings its own access token: leave out " +
               name(SettingId::PasswordFile) + ", " + name(SettingId::PasswordEnv) + " and " +
               name(SettingId::PasswordCommand);
    if (job.oauth2FightsAuth())
        return names == SettingNames::Options
                   ? "--oauth2 logs in with --auth=xoauth2 (the default) or --auth=oauthbearer"
                   : "oauth2 logs in with auth = \"xoauth2\" (the default) or \"oauthbearer\"";
    return std::nullopt;
}

std::optional<std::string> serverInfoConflict(const MailboxJob& job, SettingNames names) {
    // Which setting clashes is not worked out: one message lists everything --server-info refuses.
    if (!job.serverInfoFightsOthers())
        return std::nullopt;
    if (names == SettingNames::Options)
        return "--server-info deletes and counts nothing: it goes with none of -s, -d, -e, the "
               "rules, --quiet, --report=json, --summary and --syslog";
    return "server-info deletes and counts nothing: it goes with none of mode, filter, the rules, "
           "quiet, report = \"json\" and syslog";
}
