/*
 * Renders the settings a mailbox job will run with as text, one "name: value (origin)" line each,
 * where the origin says whether the defaults, the accounts file or the command line set it.
 * configLines fixes the order: server and user, then a password line that tells where the password
 * comes from but never shows it, then mode, filter and body lines, then every other setting in the
 * order settings() lists them. A setting gets a line only when `origins` has an entry for it and
 * valueText yields a value for it. printConfig adds an "[account]" heading when an account is
 * named and writes the text to the stream.
 */
#include "print_config.h"

#include "certificate.h"

#include "sasl.h"
#include "terminal.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

namespace {

// The settings a person looks for first, in this order; the rest follow in --help's.
constexpr SettingId kFirst[] = {SettingId::Server, SettingId::User, SettingId::Mode,
                                SettingId::Filter, SettingId::BodyLines};

const char* originName(SettingOrigin origin) {
    switch (origin) {
    case SettingOrigin::Defaults:
        return "default";
    case SettingOrigin::Account:
        return "account";
    case SettingOrigin::CommandLine:
        return "command line";
    }
    // Reached only for a value outside the three enumerators, which gets an empty origin name.
    return "";
}

std::string yesNo(bool value) {
    return value ? "true" : "false";
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values, which it does not accept.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Every --match expression, each in quotes, as the file's array writes them.
std::string matchesText(const MailboxJob& job) {
    std::string text;
    for (const std::string& expression : job.matches)
        text += (text.empty() ? "\"" : ", \"") + expression + "\"";
    return text;
}

std::string passwordText(const MailboxJob& job, ArgumentPassword argument) {
    switch (job.passwordSource) {
    case PasswordSource::File:
        return "from password-file " + job.passwordFrom;
    case PasswordSource::Environment:
        return "from the environment variable " + job.passwordFrom;
    case PasswordSource::Command:
        return "from password-command (the command is not shown)";
    case PasswordSource::Argument:
        break;
    }
    // Only a password from the argument gets here; whether it was given, prompted for or is still
    // missing decides the wording, and the password itself is never part of the text.
    switch (argument) {
    case ArgumentPassword::Given:
        break;
    case ArgumentPassword::Prompted:
        return "asked for on the terminal";
    case ArgumentPassword::Missing:
        return "not given, so a run asks for it on a terminal";
    }
    return "the password argument";
}

// The value of the setting `id` of `job`; nothing for a setting that is not a job's (the choice
// of accounts, --help).
std::optional<std::string> valueText(SettingId id, const MailboxJob& job) {
    const SessionOptions& options = job.options;
    switch (id) {
    case SettingId::Server:
        return job.server;
    case SettingId::User:
        return job.user;
    case SettingId::Mode:
        // Any mode other than Delete or Status is shown as "none".
        return job.mode == Mode::Delete ? "delete" : job.mode == Mode::Status ? "status" : "none";
    case SettingId::Filter:
        return job.filterCmd;
    case SettingId::BodyLines:
        return std::to_string(job.bodyLines);
    case SettingId::StartTls:
        return yesNo(options.starttls);
    case SettingId::Auth:
        // The mechanism's name is lower-cased for display, so a mechanism named XOAUTH2 shows as
        // xoauth2.
        return lowerCase(saslMechanismName(options.auth));
    case SettingId::Timeout:
        return std::to_string(options.timeoutSeconds);
    case SettingId::MaxTime:
        return std::to_string(options.maxTimeSeconds);
    case SettingId::Quiet:
        return yesNo(options.quiet);
    case SettingId::Pipelining:
        return yesNo(options.pipelining);
    case SettingId::Jobs:
        return std::to_string(options.jobs);
    case SettingId::Match:
        return matchesText(job);
    case SettingId::IgnoreCase:
        return yesNo(job.ignoreCase);
    case SettingId::LargerThan:
        // An absent optional number yields nothing, so configLines writes no line for it even when
        // an origin is recorded.
        return job.largerThan ? std::optional(std::to_string(*job.largerThan)) : std::nullopt;
    case SettingId::OlderThan:
        return job.olderThan ? std::optional(ageText(*job.olderThan)) : std::nullopt;
    case SettingId::AgeFrom:
        return ageFromName(job.ageFrom);
    case SettingId::StateDir:
        return job.stateDir;
    case SettingId::KeepNewest:
        return job.keepNewest ? std::optional(std::to_string(*job.keepNewest)) : std::nullopt;
    case SettingId::KeepUnder:
        return job.keepUnder ? std::optional(std::to_string(*job.keepUnder)) : std::nullopt;
    case SettingId::Report:
        return options.report == ReportFormat::Json ? "json" : "text";
    case SettingId::Summary:
        return yesNo(options.summary);
    case SettingId::Syslog:
        return yesNo(options.syslog);
    case SettingId::Retry:
        return std::to_string(job.retries);
    case SettingId::WaitLock:
        return yesNo(options.waitLock);
    case SettingId::TlsTrustFile:
        return options.tls.trustFile;
    case SettingId::TlsFingerprint:
        return options.tls.pin ? std::optional(fingerprintText(*options.tls.pin)) : std::nullopt;
    case SettingId::TlsMinVersion:
        return options.tls.minVersion == TlsVersion::V1_3 ? "1.3" : "1.2";
    case SettingId::ServerInfo:
        return yesNo(job.serverInfo);
    case SettingId::OAuth2:
        return job.oauth2.provider ? std::optional(oauth2ProviderWord(*job.oauth2.provider))
                                   : std::nullopt;
    case SettingId::OAuth2ClientId:
        return job.oauth2.clientId;
    case SettingId::OAuth2ClientSecretFile:
        return job.oauth2.clientSecretFile; // where it is, never what it says
    case SettingId::OAuth2Scope:
        // An explicit scope wins; failing that, a job with OAuth2 set shows the scope its
        // endpoints give; otherwise there is no line.
        return job.oauth2.scope     ? job.oauth2.scope
               : job.oauth2.isSet() ? std::optional(oauth2Endpoints(job.oauth2).scope)
                                    : std::nullopt;
    case SettingId::OAuth2Tenant:
        return job.oauth2.tenant;
    case SettingId::OAuth2AuthUrl:
        return job.oauth2.authUrl;
    case SettingId::OAuth2DeviceUrl:
        return job.oauth2.deviceUrl;
    case SettingId::OAuth2TokenUrl:
        return job.oauth2.tokenUrl;
    case SettingId::OAuth2Login:
    case SettingId::PasswordFile:
    case SettingId::PasswordEnv:
    case SettingId::PasswordCommand:
    case SettingId::Account:
    case SettingId::AllAccounts:
    case SettingId::Config:
    case SettingId::Parallel:
    case SettingId::Shard:
    case SettingId::Jitter:
    case SettingId::RunMaxTime:
    case SettingId::Help:
    case SettingId::Version:
    case SettingId::PrintConfig:
        // Returning nothing for the three password settings is what keeps the loop over settings()
        // in configLines from writing them again after the password line.
        break; // the password has a line of its own; the rest choose and steer the run
    }
    return std::nullopt;
}

// The name a line gives the setting: its key in the accounts file, or its long option's name.
std::string_view nameOf(const Setting& row) {
    if (!row.key.empty())
        return row.key;
    // Without an accounts-file key, the first two characters of the option are dropped, so an
    // option "--timeout" is named "timeout".
    return row.option.substr(2);
}

void appendLine(FILE* out, std::string& text, std::string_view name, std::string_view value,
                SettingOrigin origin) {
    // The value goes through shownText with the output stream before it is written; the origin's
    // name closes the line in parentheses.
    text.append(name).append(": ").append(shownText(out, value));
    text.append(" (").append(originName(origin)).append(")\n");
}

bool isFirst(SettingId id) {
    return std::find(std::begin(kFirst), std::end(kFirst), id) != std::end(kFirst);
}

} // namespace

std::string configLines(FILE* out, const MailboxJob& job, const SettingOrigins& origins,
                        ArgumentPassword argument) {
    std::string text;
    // A setting with no recorded origin is skipped outright, and one whose value is absent is
    // skipped as well, so the output lists only settings that have both.
    const auto add = [&](SettingId id) {
        const auto origin = origins.find(id);
        if (origin == origins.end())
            return;
        if (const auto value = valueText(id, job))
            appendLine(out, text, nameOf(setting(id)), *value, origin->second);
    };
    // Server and user come first by hand so that the password line can sit between them and the
    // mode.
    for (const SettingId id : {SettingId::Server, SettingId::User})
        add(id);
    // One line for the password, from whichever source was given.
    for (const SettingId id :
         {SettingId::PasswordFile, SettingId::PasswordEnv, SettingId::PasswordCommand})
        if (const auto origin = origins.find(id); origin != origins.end())
            appendLine(out, text, "password", passwordText(job, argument), origin->second);
    // Only the command line gives the password itself, or leaves it to be asked for.
    if (job.passwordSource == PasswordSource::Argument && job.needsPassword())
        appendLine(out, text, "password", passwordText(job, argument), SettingOrigin::CommandLine);
    for (const SettingId id : {SettingId::Mode, SettingId::Filter, SettingId::BodyLines})
        add(id);
    // Settings in kFirst were written above, so they are skipped here to keep each from appearing
    // twice; the rest follow in the order settings() gives.
    for (const Setting& row : settings())
        if (!isFirst(row.id))
            add(row.id);
    return text;
}

void printConfig(FILE* out, const MailboxJob& job, const SettingOrigins& origins,
                 std::string_view account, ArgumentPassword argument) {
    // An empty account name writes no heading, leaving the lines bare; a name such as "work" gives
    // "[work]" first.
    if (!account.empty())
        std::fprintf(out, "[%s]\n", std::string(account).c_str());
    std::fputs(configLines(out, job, origins, argument).c_str(), out);
}
