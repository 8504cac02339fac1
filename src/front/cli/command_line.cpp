#include "front/cli/command_line.h"

#include "base/numbers.h"
#include "job/setting_checks.h"
#include "run/job_run.h"
#include "system/secret.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <unistd.h>

namespace {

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
    SettingTarget target{line, &line};
    line.error = row->does.fromOption(*row, hasValue ? option.substr(equals + 1) : "", target);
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
    if (auto conflict = ruleConflict(line, SettingNames::Options))
        setError(line, std::move(*conflict));
    else if (auto conflict = oauth2Conflict(line, SettingNames::Options))
        setError(line, std::move(*conflict));
    else if (const std::string why = checkOAuth2Settings(line.oauth2, "--oauth2-");
             !why.empty() && !line.runsAccounts())
        setError(line, why);
    else if (line.oauth2Login && !line.oauth2.isSet() && !line.runsAccounts())
        setError(line, "--oauth2-login needs --oauth2=PROVIDER and its options");
    else if (line.oauth2Login && (line.mode != Mode::None || line.serverInfo))
        setError(line, "--oauth2-login only authorizes the mailbox: it goes with none of -s, -d "
                       "and --server-info");
    else if (auto conflict = serverInfoConflict(line, SettingNames::Options))
        setError(line, std::move(*conflict));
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
