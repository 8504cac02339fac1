#include "command_line.h"

#include "certificate.h"
#include "home_path.h"
#include "job_run.h"
#include "numbers.h"
#include "sasl.h"
#include "secret.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <unistd.h>

namespace {

// The password source each password option names.
PasswordSource passwordSourceOf(SettingId id) {
    switch (id) {
    case SettingId::PasswordFile:
        return PasswordSource::File;
    case SettingId::PasswordEnv:
        return PasswordSource::Environment;
    default:
        return PasswordSource::Command;
    }
}

// Notes where the password is to come from instead of the password argument. One source only:
// with two the user could not tell which password was sent.
void readPasswordOption(const Setting& option, std::string_view value, CommandLine& line) {
    static constexpr std::string_view kNeeds[] = {" needs the name of a file",
                                                  " needs the name of an environment variable",
                                                  " needs a command"};
    if (line.passwordSource != PasswordSource::Argument) {
        line.error = "give only one --password-file, --password-env or --password-command";
    } else if (value.empty()) {
        line.error = std::string(option.option)
                         .append(kNeeds[static_cast<size_t>(option.id) -
                                        static_cast<size_t>(SettingId::PasswordFile)]);
    } else if (option.id == SettingId::PasswordFile) {
        line.passwordSource = PasswordSource::File;
        if (const auto path = expandHome(value, line.error))
            line.passwordFrom = *path;
    } else {
        line.passwordSource = passwordSourceOf(option.id);
        line.passwordFrom = value;
    }
}

// Says what is wrong with a long option that readLongOption could not take: a known name with a
// value it takes none of (or without one it needs), or an unknown name, with the nearest known
// one when there is one close enough to be a typo.
std::string whyNotTaken(std::string_view option, std::string_view name) {
    if (const Setting* known = settingForOption(name))
        return std::string(name) + (known->takesValue ? " needs a value" : " takes no value");
    std::string error = "unknown option " + std::string(option);
    // Other tools' dry-run switch: here the dry run is the same line with -s instead of -d.
    if (name == "--dry-run")
        return error + ": -s with -d's rules is the dry run";
    if (const auto nearest = nearestOption(name))
        error += ": did you mean " + std::string(*nearest) + "?";
    return error;
}

// A path option's value with a leading "~/" made the home folder: after "=" the shell left it
// as it was. Nothing, with `line.error` set, for an empty value or a home that cannot be found.
std::optional<std::string> pathValue(const Setting& row, std::string_view value,
                                     CommandLine& line) {
    if (value.empty()) {
        line.error = whyNotTaken(row.option, row.option);
        return std::nullopt;
    }
    return expandHome(value, line.error);
}

// A number in the setting's range, or nothing.
std::optional<int> numberInRange(const Setting& row, std::string_view value) {
    const auto number = parseStrictNumber(value, row.min, row.max);
    if (!number)
        return std::nullopt;
    return static_cast<int>(*number);
}

// Reads --shard's "I/N" or "auto/N"; nothing when it is neither, or I is not below N.
std::optional<Shard> parseShard(std::string_view value) {
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto count = parseStrictNumber(value.substr(slash + 1), 1, kMaxShards);
    if (!count)
        return std::nullopt;
    Shard shard;
    shard.count = static_cast<int>(*count);
    if (value.substr(0, slash) == "auto") {
        shard.fromEnvironment = true;
        return shard;
    }
    const auto index = parseStrictNumber(value.substr(0, slash), 0, *count - 1);
    if (!index)
        return std::nullopt;
    shard.index = static_cast<int>(*index);
    return shard;
}

// Takes the value of the long option `row`, which takes one; sets `line.error` when it is bad.
void readValue(const Setting& row, std::string_view value, CommandLine& line) {
    const std::string name(row.option);
    switch (row.id) {
    case SettingId::PasswordFile:
    case SettingId::PasswordEnv:
    case SettingId::PasswordCommand:
        readPasswordOption(row, value, line);
        break;
    case SettingId::Auth:
        if (const auto mechanism = parseSaslMechanism(value))
            line.options.auth = *mechanism;
        else
            line.error = "--auth needs one of user, plain, xoauth2, oauthbearer";
        break;
    case SettingId::Timeout:
    case SettingId::MaxTime:
        if (const auto seconds = numberInRange(row, value))
            (row.id == SettingId::Timeout ? line.options.timeoutSeconds
                                          : line.options.maxTimeSeconds) = *seconds;
        else
            line.error =
                name + " needs a number of seconds from 0 (no limit) to " + std::to_string(row.max);
        break;
    case SettingId::Jobs:
    case SettingId::Parallel:
        if (const auto count = numberInRange(row, value))
            (row.id == SettingId::Jobs ? line.options.jobs : line.parallel) = *count;
        else
            line.error = name + " needs a number from 1 to " + std::to_string(row.max);
        break;
    case SettingId::Match:
        // An empty expression matches every head: a typo that would empty the mailbox.
        if (value.empty())
            line.error = "--match needs an expression";
        else
            line.matches.emplace_back(value);
        break;
    case SettingId::LargerThan:
        line.largerThan = parseSize(value);
        if (!line.largerThan)
            line.error = "--larger-than needs a size: bytes, or a number with k, M or G";
        break;
    case SettingId::OlderThan:
        line.olderThan = parseAge(value);
        if (!line.olderThan)
            line.error = "--older-than needs an age: hours, days or weeks, as 12h, 30d or 2w";
        break;
    case SettingId::AgeFrom:
        line.ageFromGiven = true;
        if (const auto from = parseAgeFrom(value))
            line.ageFrom = *from;
        else
            line.error = "--age-from needs one of received, date, first-seen";
        break;
    case SettingId::StateDir:
        if (const auto path = pathValue(row, value, line))
            line.stateDir = *path;
        break;
    case SettingId::KeepNewest:
        if (const auto count = parseStrictNumber(value, row.min, row.max))
            line.keepNewest = *count;
        else
            line.error = "--keep-newest needs a number of messages";
        break;
    case SettingId::KeepUnder:
        line.keepUnder = parseSize(value);
        if (!line.keepUnder)
            line.error = "--keep-under needs a size: bytes, or a number with k, M or G";
        break;
    case SettingId::Report:
        if (value == "json" || value == "text")
            line.options.report = value == "json" ? ReportFormat::Json : ReportFormat::Text;
        else
            line.error = "--report needs json or text";
        break;
    case SettingId::Retry:
        if (const auto count = numberInRange(row, value))
            line.retries = *count;
        else
            line.error = "--retry needs a number from 0 to " + std::to_string(row.max);
        break;
    case SettingId::Shard:
        line.shard = parseShard(value);
        if (!line.shard)
            line.error = "--shard needs I/N, with N from 1 to " + std::to_string(kMaxShards) +
                         " and I from 0 to N-1, or auto/N";
        break;
    case SettingId::Jitter:
        if (const auto seconds = numberInRange(row, value))
            line.jitterSeconds = *seconds;
        else
            line.error = "--jitter needs a number of seconds from 0 to " + std::to_string(row.max);
        break;
    case SettingId::RunMaxTime:
        if (const auto seconds = numberInRange(row, value))
            line.runMaxTimeSeconds = *seconds;
        else
            line.error =
                "--run-max-time needs a number of seconds from 0 to " + std::to_string(row.max);
        break;
    case SettingId::Config:
        if (const auto path = pathValue(row, value, line))
            line.configPath = *path;
        break;
    case SettingId::Account:
        if (value.empty())
            line.error = whyNotTaken(row.option, row.option);
        else
            line.accounts.emplace_back(value);
        break;
    case SettingId::TlsTrustFile:
        if (value.empty())
            line.error = whyNotTaken(row.option, row.option);
        else
            line.options.tls.trustFile = value;
        break;
    case SettingId::TlsFingerprint:
        line.options.tls.pin = parseFingerprint(value);
        if (!line.options.tls.pin)
            line.error = "--tls-fingerprint needs a SHA-256 fingerprint: 32 bytes in hexadecimal "
                         "separated by colons (AB:CD:...), as openssl x509 -noout -fingerprint "
                         "-sha256 prints it after \"=\"";
        break;
    case SettingId::TlsMinVersion:
        if (const auto version = parseTlsVersion(value))
            line.options.tls.minVersion = *version;
        else
            line.error = "--tls-min-version needs 1.2 or 1.3";
        break;
    case SettingId::OAuth2:
        line.oauth2.provider = parseOAuth2Provider(value);
        if (!line.oauth2.provider)
            line.error = "--oauth2 needs one of google, microsoft, custom";
        break;
    case SettingId::OAuth2ClientId:
        line.oauth2.clientId = value;
        break;
    case SettingId::OAuth2ClientSecretFile:
        if (const auto path = pathValue(row, value, line))
            line.oauth2.clientSecretFile = *path;
        break;
    case SettingId::OAuth2Scope:
        line.oauth2.scope = value;
        break;
    case SettingId::OAuth2Tenant:
        line.oauth2.tenant = value;
        break;
    case SettingId::OAuth2AuthUrl:
        line.oauth2.authUrl = value;
        break;
    case SettingId::OAuth2DeviceUrl:
        line.oauth2.deviceUrl = value;
        break;
    case SettingId::OAuth2TokenUrl:
        line.oauth2.tokenUrl = value;
        break;
    case SettingId::StartTls:
    case SettingId::ServerInfo:
    case SettingId::OAuth2Login:
    case SettingId::Quiet:
    case SettingId::AllAccounts:
    case SettingId::Pipelining:
    case SettingId::IgnoreCase:
    case SettingId::Summary:
    case SettingId::Syslog:
    case SettingId::WaitLock:
    case SettingId::Help:
    case SettingId::Version:
    case SettingId::Server:
    case SettingId::User:
    case SettingId::Mode:
    case SettingId::Filter:
    case SettingId::BodyLines:
    case SettingId::PrintConfig:
        break; // no value: readLongOption does not come here
    }
}

// Takes the long option `row`, which takes no value.
void readSwitch(const Setting& row, CommandLine& line) {
    switch (row.id) {
    case SettingId::StartTls:
        line.options.starttls = true;
        break;
    case SettingId::Quiet:
        line.options.quiet = true;
        break;
    case SettingId::AllAccounts:
        line.allAccounts = true;
        break;
    case SettingId::Pipelining:
        line.options.pipelining = false; // --no-pipelining
        break;
    case SettingId::IgnoreCase:
        line.ignoreCase = true;
        break;
    case SettingId::Summary:
        line.options.summary = true;
        break;
    case SettingId::Syslog:
        line.options.syslog = true;
        break;
    case SettingId::WaitLock:
        line.options.waitLock = true;
        break;
    case SettingId::Help:
        line.help = true;
        break;
    case SettingId::Version:
        line.version = true;
        break;
    case SettingId::PrintConfig:
        line.printConfig = true;
        break;
    case SettingId::ServerInfo:
        line.serverInfo = true;
        break;
    case SettingId::OAuth2Login:
        line.oauth2Login = true;
        break;
    case SettingId::OAuth2:
    case SettingId::OAuth2ClientId:
    case SettingId::OAuth2ClientSecretFile:
    case SettingId::OAuth2Scope:
    case SettingId::OAuth2Tenant:
    case SettingId::OAuth2AuthUrl:
    case SettingId::OAuth2DeviceUrl:
    case SettingId::OAuth2TokenUrl:
    case SettingId::TlsTrustFile:
    case SettingId::TlsFingerprint:
    case SettingId::TlsMinVersion:
    case SettingId::PasswordFile:
    case SettingId::PasswordEnv:
    case SettingId::PasswordCommand:
    case SettingId::Auth:
    case SettingId::Timeout:
    case SettingId::MaxTime:
    case SettingId::Account:
    case SettingId::Config:
    case SettingId::Parallel:
    case SettingId::Jobs:
    case SettingId::Match:
    case SettingId::LargerThan:
    case SettingId::OlderThan:
    case SettingId::AgeFrom:
    case SettingId::StateDir:
    case SettingId::KeepNewest:
    case SettingId::KeepUnder:
    case SettingId::Report:
    case SettingId::Retry:
    case SettingId::Shard:
    case SettingId::Jitter:
    case SettingId::RunMaxTime:
    case SettingId::Server:
    case SettingId::User:
    case SettingId::Mode:
    case SettingId::Filter:
    case SettingId::BodyLines:
        break; // takes a value: readLongOption does not come here
    }
}

// Reads one long option, "--name" or "--name=value"; sets `line.error` when it is unknown or its
// value is bad.
void readLongOption(std::string_view option, CommandLine& line) {
    const size_t equals = option.find('=');
    const std::string_view name = option.substr(0, equals);
    const Setting* row = settingForOption(name);
    const bool hasValue = equals != std::string_view::npos;
    if (row == nullptr || row->takesValue != hasValue) {
        line.error = whyNotTaken(option, name);
        return;
    }
    line.given.push_back(row->id);
    if (hasValue)
        readValue(*row, option.substr(equals + 1), line);
    else
        readSwitch(*row, line);
}

void setError(CommandLine& line, std::string error) {
    if (line.error.empty())
        line.error = std::move(error);
}

// The checks that need the whole line: an empty filter command and an option that came too late.
void checkWholeLine(int argc, const char* const* argv, CommandLine& line) {
    if (line.quietFightsVerbose())
        setError(line, "--quiet and -v ask for opposite things: give one of them");
    if (line.filterIsBlank())
        setError(line, "the filter command given with -e is empty");
    // An option after the password would be dropped without a word: "--timeout=60" there would
    // leave the run with no time limit. The password itself may begin with "-".
    const int positionals =
        line.passwordSource == PasswordSource::Argument && line.needsPassword() ? 3 : 2;
    for (int i = line.firstPositional + positionals; i < argc; ++i)
        if (argv[i][0] == '-')
            setError(line, std::string(argv[i]) +
                               " comes after the password: options go before the server argument");
    // A user name or password that names one of the long options was meant as one: "alice
    // --password-env=PW" after the server would send "PASS --password-env=PW". Only the option's
    // name is said, since its value may be a secret. Anything else that begins with "-" is still
    // a user name or a password.
    const int end = std::min(argc, line.firstPositional + positionals);
    for (int i = line.firstPositional + 1; i < end; ++i) {
        const std::string_view argument = argv[i];
        const std::string_view name = argument.substr(0, argument.find('='));
        if (name.starts_with("--") && settingForOption(name) != nullptr)
            setError(line, std::string(name) + " stands in the place of the " +
                               (i == line.firstPositional + 1 ? "user name" : "password") +
                               ": options go before the server (see --help)");
    }
}

// Refuses the rule options that do not go together.
void checkRuleOptions(CommandLine& line) {
    if (line.filterFightsRules())
        setError(line, line.matches.empty() && !line.largerThan
                           ? "-e cannot be combined with --older-than, --keep-newest or "
                             "--keep-under"
                           : "-e cannot be combined with --match or --larger-than");
    else if (line.ignoreCaseAlone())
        setError(line, "--ignore-case needs --match");
    else if (line.ageFromAlone())
        setError(line, "--age-from needs --older-than");
    else if (line.oauth2FightsPassword())
        setError(line, "--oauth2 brings its own access token: leave out --password-file, "
                       "--password-env and --password-command");
    else if (line.oauth2FightsAuth())
        setError(line, "--oauth2 logs in with --auth=xoauth2 (the default) or --auth=oauthbearer");
    else if (const std::string why = checkOAuth2Settings(line.oauth2, "--oauth2-");
             !why.empty() && !line.runsAccounts())
        setError(line, why);
    else if (line.oauth2Login && !line.oauth2.isSet() && !line.runsAccounts())
        setError(line, "--oauth2-login needs --oauth2=PROVIDER and its options");
    else if (line.oauth2Login && (line.mode != Mode::None || line.serverInfo))
        setError(line, "--oauth2-login only authorizes the mailbox: it goes with none of -s, -d "
                       "and --server-info");
    else if (line.serverInfoFightsOthers())
        setError(line, "--server-info deletes and counts nothing: it goes with none of -s, -d, -e, "
                       "the rules, --quiet, --report=json, --summary and --syslog");
}

} // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        const char* flag = argv[index];
        if (flag[1] == '-' && flag[2] != '\0') {
            // "--timeout 60" as getopt_long takes it: the next argument is the value, whatever
            // it holds, so that it never becomes the server.
            // A Secret: it may hold a password command.
            Secret option{std::string_view(flag)};
            const std::string_view name = option.view().substr(0, option.view().find('='));
            const Setting* known = settingForOption(name);
            const bool hasValue = option.view().find('=') != std::string_view::npos;
            if (known != nullptr && known->takesValue && !hasValue && index + 1 < argc) {
                option.append("=");
                option.append(argv[++index]);
            }
            if (line.error.empty())
                readLongOption(option.view(), line);
            continue;
        }
        switch (flag[1]) {
        case 'v':
            ++line.verbose;
            break;
        case 's':
            line.mode = Mode::Status;
            break;
        case 'd':
            // "-dry-run" must not be read as "-d": that typo would empty the whole mailbox.
            if (flag[2] != '\0')
                setError(line, "unknown flag " + std::string(flag) + ": -d takes nothing after it");
            else
                line.mode = Mode::Delete;
            break;
        case 't':
            line.bodyLines = parseLeadingInt(flag + 2);
            line.bodyLinesGiven = true;
            break;
        case 'e':
            line.filterCmd = flag + 2;
            break;
        case '\0': // a lone "-"
        case '-':  // a lone "--": it does not end the flags
            break;
        default:
            // Skipping a letter that means something elsewhere would run what nobody asked
            // for: "-n" is a dry run to users of make and rsync, so "-d -n" would empty the
            // mailbox.
            setError(line, "unknown flag " + std::string(flag) +
                               ": the flags are -v, -s, -d, -tN and -ePROG (see --help)");
            break;
        }
    }
    line.firstPositional = index;
    checkWholeLine(argc, argv, line);
    checkRuleOptions(line);
    return line;
}
