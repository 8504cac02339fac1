/*
 * Holds the refusal wording all settings share and the parts of the settings that fit no kind:
 * passwords, --match, --older-than, the TLS fingerprint, the filter, --server-info's overlay, the
 * command line's choice of accounts and the OAuth 2.0 scope's display. Each fromOption and fromKey
 * writes into its target and returns an empty string when it took the value, or else the sentence
 * that refuses it. The overlays copy a field from the command line's job onto an account's job,
 * and the show functions give --print-config's text.
 */
#include "job/setting_values.h"

#include "net/certificate.h"

#include <algorithm>
#include <climits>

namespace {

// The password source each password option names.
PasswordSource passwordSourceOf(SettingId id) {
    // Any id other than the file and environment rows counts as the command, so this is meant only
    // for the three password rows.
    switch (id) {
    case SettingId::PasswordFile:
        return PasswordSource::File;
    case SettingId::PasswordEnv:
        return PasswordSource::Environment;
    default:
        return PasswordSource::Command;
    }
}

} // namespace

// Example: the --match row with "an expression" gives "--match needs an expression".
std::string optionNeeds(const Setting& row, std::string_view phrase) {
    return std::string(row.option) + " needs " + std::string(phrase);
}

// Only the first "{max}" is replaced. Example: --parallel's "a number from 1 to {max}" with max 64
// becomes "a number from 1 to 64". A phrase without "{max}" comes back unchanged.
std::string needsText(const Setting& row) {
    std::string text(row.needs);
    constexpr std::string_view kMax = "{max}";
    if (const size_t at = text.find(kMax); at != std::string::npos)
        text.replace(at, kMax.size(), std::to_string(row.max));
    return text;
}

// The key is put in quotes, so the sentence names it as the file writes it.
std::string keyNeeds(const Setting& row, std::string_view phrase) {
    return "\"" + std::string(row.key) + "\" needs " + std::string(phrase);
}

// Example: --retry's row, with range 0 to 10, gives "a whole number from 0 to 10", which keyNeeds
// turns into "\"retry\" needs a whole number from 0 to 10".
std::string wholeNumberPhrase(const Setting& row) {
    return "a whole number from " + std::to_string(row.min) + " to " + std::to_string(row.max);
}

// Refuses an absent value (a key of another kind), an empty string, and a string with a NUL byte
// inside.
bool isPlainText(const std::optional<std::string>& text) {
    return text && !text->empty() && text->find('\0') == std::string::npos;
}

std::string yesNo(bool value) {
    return value ? "true" : "false";
}

// A password option is refused once any source other than Argument is set, so a second password
// option fails whichever kind it is.
std::string passwordFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    MailboxJob& job = to.job;
    // With two sources the user could not tell which password was sent.
    if (job.passwordSource != PasswordSource::Argument)
        return "give only one --password-file, --password-env or --password-command";
    // row.needs goes in unchanged because the password rows' phrases contain no "{max}".
    if (value.empty())
        return optionNeeds(row, row.needs);
    // The source is set before the path is expanded. A failed expansion therefore returns its
    // error with the source already changed and passwordFrom left as it was.
    job.passwordSource = passwordSourceOf(row.id);
    std::string error;
    // An environment variable's name or a command is kept as written; only a file name has a
    // leading "~/" expanded.
    if (job.passwordSource != PasswordSource::File)
        job.passwordFrom = value;
    else if (const auto path = expandHome(value, error))
        job.passwordFrom = *path;
    return error;
}

// Unlike the option, this does not check for a second source. The source is written last, so a
// refused value leaves both password fields of the job as they were.
std::string passwordFromKey(const Setting& row, const KeyValue& value, MailboxJob& job) {
    if (!isPlainText(value.text))
        return keyNeeds(row, "a non-empty string");
    const PasswordSource source = passwordSourceOf(row.id);
    std::string error;
    if (source != PasswordSource::File) {
        job.passwordFrom = *value.text;
    } else if (const auto path = expandHome(*value.text, error)) {
        job.passwordFrom = *path;
    } else {
        return error;
    }
    job.passwordSource = source;
    return {};
}

// Source and argument are copied together, so an account never pairs the file's source with the
// command line's argument.
void passwordOverlay(const MailboxJob& line, MailboxJob& account) {
    account.passwordSource = line.passwordSource;
    account.passwordFrom = line.passwordFrom;
}

// An empty expression matches every head: a typo that would empty the mailbox.
std::string matchFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    // Each --match adds to the list; this is how the option repeats.
    if (value.empty())
        return optionNeeds(row, row.needs);
    to.job.matches.emplace_back(value);
    return {};
}

// A string gives one expression, and an array of strings gives all of them. An array with any
// other item is refused with the first phrase. Any other kind of value (a number or a boolean)
// leaves the list empty and is refused with the second phrase. The file's list replaces the job's
// list instead of adding to it.
std::string matchFromKey(const Setting& row, const KeyValue& value, MailboxJob& job) {
    std::vector<std::string> expressions;
    if (value.text)
        expressions.push_back(*value.text);
    else if (value.array && !value.texts)
        return keyNeeds(row, "a regular expression or an array of them");
    else if (value.texts)
        expressions = *value.texts;
    if (expressions.empty() || std::any_of(expressions.begin(), expressions.end(),
                                           [](const std::string& e) { return e.empty(); }))
        return keyNeeds(row, "a regular expression or an array of them, none empty");
    job.matches = std::move(expressions);
    return {};
}

// The command line's whole list replaces the account's list; the two are not merged.
void matchOverlay(const MailboxJob& line, MailboxJob& account) {
    account.matches = line.matches;
}

// Each expression in quotes, as the file's array writes them.
std::optional<std::string> matchShow(const MailboxJob& job) {
    // Example: the expressions a.* and b give "a.*", "b", with the quotes included. An empty list
    // gives an empty string, not nothing.
    std::string text;
    for (const std::string& expression : job.matches)
        text += (text.empty() ? "\"" : ", \"") + expression + "\"";
    return text;
}

// parseAge's result is stored before it is checked, so a refused value leaves olderThan unset
// instead of at its earlier value.
std::string olderThanFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    to.job.olderThan = parseAge(value);
    if (!to.job.olderThan)
        return optionNeeds(row, row.needs);
    return {};
}

std::string olderThanFromKey(const Setting& row, const KeyValue& value, MailboxJob& job) {
    std::optional<long> seconds;
    // A bare integer is turned into text and read as an age, matching the help's "30d (or 30)".
    if (value.integer)
        seconds = parseAge(std::to_string(*value.integer));
    else if (value.text)
        seconds = parseAge(*value.text);
    if (!seconds)
        return keyNeeds(row, "an age: days, or a number with h, d or w");
    job.olderThan = seconds;
    return {};
}

void olderThanOverlay(const MailboxJob& line, MailboxJob& account) {
    account.olderThan = line.olderThan;
}

std::optional<std::string> olderThanShow(const MailboxJob& job) {
    if (!job.olderThan)
        return std::nullopt;
    return ageText(*job.olderThan);
}

std::string fingerprintFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    // The same store-then-check order as --older-than: a refused value clears any pin set before.
    to.job.options.tls.pin = parseFingerprint(value);
    if (!to.job.options.tls.pin)
        return optionNeeds(row, row.needs);
    return {};
}

std::string fingerprintFromKey(const Setting& row, const KeyValue& value, MailboxJob& job) {
    // A value that is not a string gives no pin and is refused.
    const auto pin = value.text ? parseFingerprint(*value.text) : std::nullopt;
    if (!pin)
        return keyNeeds(row, "a SHA-256 fingerprint: 32 bytes in hexadecimal separated by colons");
    job.options.tls.pin = pin;
    return {};
}

void fingerprintOverlay(const MailboxJob& line, MailboxJob& account) {
    account.options.tls.pin = line.options.tls.pin;
}

std::optional<std::string> fingerprintShow(const MailboxJob& job) {
    if (!job.options.tls.pin)
        return std::nullopt;
    return fingerprintText(*job.options.tls.pin);
}

// An empty filter would run nothing and judge every message alike, as -e refuses it.
std::string filterFromKey(const Setting& row, const KeyValue& value, MailboxJob& job) {
    // The filter is refused when it is absent or not a string, when it holds only blanks, tabs and
    // line ends, or when it contains a NUL.
    if (!value.text || value.text->find_first_not_of(" \t\r\n") == std::string::npos ||
        value.text->find('\0') != std::string::npos)
        return keyNeeds(row, "a command");
    job.filterCmd = *value.text;
    return {};
}

std::optional<std::string> filterShow(const MailboxJob& job) {
    return job.filterCmd;
}

// As -s replaces mode = "delete"; what only a counting or deleting run does goes with it.
void serverInfoOverlay(const MailboxJob&, MailboxJob& account) {
    account.serverInfo = true;
    account.mode = Mode::None;
    // Assigning through the MessageSelection base resets only that part of the account, leaving
    // server, user and the rest untouched.
    static_cast<MessageSelection&>(account) = MessageSelection{};
    account.options.quiet = false;
    account.options.report = ReportFormat::Text;
    account.options.syslog = false;
}

// Writes through to.run, which only the command line's target sets. Each --account adds one name.
std::string accountFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    if (value.empty())
        return optionNeeds(row, "a value");
    to.run->accounts.emplace_back(value);
    return {};
}

// On a failed expansion, configPath stays as it was and the error is returned.
std::string configFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    if (value.empty())
        return optionNeeds(row, "a value");
    std::string error;
    if (const auto path = expandHome(value, error))
        to.run->configPath = *path;
    return error;
}

namespace {

// Reads --shard's "I/N" or "auto/N"; nothing when it is neither, or I is not below N.
std::optional<Shard> parseShard(std::string_view value) {
    // Examples: "3/8" gives index 3 of 8, and "auto/8" gives fromEnvironment with index 0. "8/8"
    // is refused because the index ends at count − 1, and "3/0" and "3" are refused too.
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

} // namespace

std::string shardFromOption(const Setting& row, std::string_view value, SettingTarget& to) {
    // The parsed result replaces any earlier --shard even when it is nothing. needsText puts the
    // row's max, kMaxShards, into the phrase.
    to.run->shard = parseShard(value);
    if (!to.run->shard)
        return optionNeeds(row, needsText(row));
    return {};
}

// The scope a run asks for: the one given, or the provider's own when none was.
std::optional<std::string> oauth2ScopeShow(const MailboxJob& job) {
    // A scope that was given comes first. Otherwise oauth2Endpoints supplies one only when a
    // provider is set; with no provider there is no line to show.
    if (job.oauth2.scope)
        return job.oauth2.scope;
    if (job.oauth2.isSet())
        return oauth2Endpoints(job.oauth2).scope;
    return std::nullopt;
}
