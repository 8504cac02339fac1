/*
 * Builds the --print-config text, one line per setting listed in origins: its name, its value
 * passed through shownText, and its origin in parentheses. configLines emits the server and user,
 * then the password line, then mode, filter and body lines. Every remaining setting follows in the
 * order of settings(), with kFirst keeping the early ones from appearing twice. The password line
 * describes where the password comes from instead of giving it. printConfig adds an account header
 * above that text.
 */
#include "run/print_config.h"

#include "system/terminal.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

namespace {

// The settings a person looks for first, in this order; the rest follow in --help's.
constexpr SettingId kFirst[] = {SettingId::Server, SettingId::User, SettingId::Mode,
                                SettingId::Filter, SettingId::BodyLines};

// The empty string is returned only for a value outside the enumeration.
const char* originName(SettingOrigin origin) {
    switch (origin) {
    case SettingOrigin::Defaults:
        return "default";
    case SettingOrigin::Account:
        return "account";
    case SettingOrigin::CommandLine:
        return "command line";
    }
    return "";
}

// File and variable names are shown, but a command's text is not. Only the Argument source falls
// through to how the argument was obtained, and Given ends in the generic wording.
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

// The name a line gives the setting: its key in the accounts file, or its long option's name.
std::string_view nameOf(const Setting& row) {
    // A setting with an accounts-file key is named by that key. Otherwise the long option loses
    // its first two characters, so "--max-time" becomes "max-time".
    if (!row.key.empty())
        return row.key;
    return row.option.substr(2);
}

void appendLine(FILE* out, std::string& text, std::string_view name, std::string_view value,
                SettingOrigin origin) {
    // The value goes through shownText for the stream being written, so the rendering of untrusted
    // text can depend on out.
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
    // add writes nothing for a setting absent from origins, or for one whose show is null or
    // returns no value.
    const auto add = [&](SettingId id) {
        const auto origin = origins.find(id);
        if (origin == origins.end())
            return;
        const auto show = setting(id).does.show;
        if (const auto value = show ? show(job) : std::nullopt)
            appendLine(out, text, nameOf(setting(id)), *value, origin->second);
    };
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
    // The remaining settings follow in the order of settings(), skipping the ids of kFirst that
    // were already written above.
    for (const Setting& row : settings())
        if (!isFirst(row.id))
            add(row.id);
    return text;
}

void printConfig(FILE* out, const MailboxJob& job, const SettingOrigins& origins,
                 std::string_view account, ArgumentPassword argument) {
    // The account is copied into a std::string because a string_view need not end in a null
    // character, which %s requires.
    if (!account.empty())
        std::fprintf(out, "[%s]\n", std::string(account).c_str());
    std::fputs(configLines(out, job, origins, argument).c_str(), out);
}
