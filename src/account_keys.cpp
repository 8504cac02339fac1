/*
 * Reads one key of an account's TOML table into a MailboxJob and returns an empty string when it
 * was taken, else a message that names the key. readAccountKey builds a KeyReader for the key. Its
 * read looks up the key's Setting row and dispatches on the row's id to a typed reader, which
 * checks the node and writes the job's field. Only on success does it record in the shared
 * SettingOrigins which table gave the key. The same origins map serves every key of both tables,
 * so a password source from one table is erased when a later table names its own.
 */
#include "account_keys.h"

#include "certificate.h"
#include "home_path.h"
#include "password.h"
#include "sasl.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace {

// Reads one key of an account's table into `account`. Returns an empty string when it was taken,
// else why not.
class KeyReader {
  public:
    // `origin` says which table the key is in: [defaults] or the account's own.
    KeyReader(MailboxJob& job, SettingOrigins& origins, std::string_view key,
              const toml::node& value, SettingOrigin origin)
        : job_(job), origins_(origins), key_(key), value_(value), origin_(origin) {}

    // Takes the key, then records where it came from. row is non-null when why is empty, because
    // take returns an empty string only from a case reached through row->id.
    std::string read() {
        const Setting* row = settingForKey(key_);
        std::string why = take(row);
        if (why.empty())
            origins_[row->id] = origin_;
        return why;
    }

  private:
    // The "password" test comes before the null test, so that key gets its own explanation
    // whatever settingForKey says of it.
    std::string take(const Setting* row) {
        // Not a setting: named so that nobody puts one there.
        if (key_ == "password")
            return "a password is never kept in the accounts file, where backups, editors and "
                   "version control would copy it in the clear: name where it is with "
                   "password-file, password-env or password-command";
        // A key with no row at all, such as a misspelling, is reported with a suggestion by
        // unknown().
        if (row == nullptr)
            return unknown();
        // Each case hands the job's own field to a reader for its type, so a new file key needs
        // its own case here; without one it falls through to unknown().
        switch (row->id) {
        case SettingId::Server:
            return text(job_.server);
        case SettingId::User:
            return text(job_.user);
        case SettingId::PasswordFile:
            return source(PasswordSource::File);
        case SettingId::PasswordEnv:
            return source(PasswordSource::Environment);
        case SettingId::PasswordCommand:
            return source(PasswordSource::Command);
        case SettingId::Mode:
            return mode();
        case SettingId::Filter:
            return filter();
        case SettingId::BodyLines:
            return number(job_.bodyLines, *row);
        case SettingId::Timeout:
            return number(job_.options.timeoutSeconds, *row);
        case SettingId::MaxTime:
            return number(job_.options.maxTimeSeconds, *row);
        case SettingId::Jobs:
            return number(job_.options.jobs, *row);
        case SettingId::Pipelining:
            return flag(job_.options.pipelining);
        case SettingId::StartTls:
            return flag(job_.options.starttls);
        case SettingId::Quiet:
            return flag(job_.options.quiet);
        case SettingId::Auth:
            return auth();
        case SettingId::Match:
            return match();
        case SettingId::IgnoreCase:
            return flag(job_.ignoreCase);
        case SettingId::LargerThan:
            return size(job_.largerThan);
        case SettingId::OlderThan:
            return age();
        case SettingId::AgeFrom:
            return ageFrom();
        case SettingId::StateDir:
            return path(job_.stateDir);
        case SettingId::KeepNewest:
            return count(job_.keepNewest, *row);
        case SettingId::KeepUnder:
            return size(job_.keepUnder);
        case SettingId::Report:
            return report();
        case SettingId::Syslog:
            return flag(job_.options.syslog);
        case SettingId::Retry:
            return number(job_.retries, *row);
        case SettingId::WaitLock:
            return flag(job_.options.waitLock);
        case SettingId::TlsTrustFile:
            return text(job_.options.tls.trustFile);
        case SettingId::TlsFingerprint:
            return fingerprint();
        case SettingId::TlsMinVersion:
            return tlsVersion();
        case SettingId::ServerInfo:
            return flag(job_.serverInfo);
        case SettingId::OAuth2:
            return provider();
        case SettingId::OAuth2ClientId:
            return text(job_.oauth2.clientId);
        case SettingId::OAuth2ClientSecretFile:
            return path(job_.oauth2.clientSecretFile);
        case SettingId::OAuth2Scope:
            return text(job_.oauth2.scope);
        case SettingId::OAuth2Tenant:
            return text(job_.oauth2.tenant);
        case SettingId::OAuth2AuthUrl:
            return text(job_.oauth2.authUrl);
        case SettingId::OAuth2DeviceUrl:
            return text(job_.oauth2.deviceUrl);
        case SettingId::OAuth2TokenUrl:
            return text(job_.oauth2.tokenUrl);
        // These ids exist only as command-line options. They break out to unknown(), so "help =
        // true" in the file is reported as an unknown key, not quietly taken.
        case SettingId::OAuth2Login:
        case SettingId::Account:
        case SettingId::AllAccounts:
        case SettingId::Config:
        case SettingId::Parallel:
        case SettingId::Summary:
        case SettingId::Shard:
        case SettingId::Jitter:
        case SettingId::RunMaxTime:
        case SettingId::Help:
        case SettingId::Version:
        case SettingId::PrintConfig:
            break; // the command line's alone: no key names them
        }
        return unknown();
    }

    // A typo is named with the key it most likely meant, as the command line does for options.
    std::string unknown() const {
        // For a key "sever" the message is unknown key "sever", followed by the hint only when
        // nearestKey finds a close match.
        std::string why = "unknown key \"" + std::string(key_) + "\"";
        if (const auto nearest = nearestKey(key_))
            why += " (did you mean " + std::string(*nearest) + "?)";
        return why;
    }

    // For example, a key "mode" with value 3 gives "mode" needs "status" or "delete".
    std::string wrongType(const char* wanted) const {
        return "\"" + std::string(key_) + "\" needs " + wanted;
    }

    // On failure `into` is left as it was, so a bad value never clears one set earlier.
    std::string text(std::optional<std::string>& into) {
        std::string value;
        if (std::string error = text(value); !error.empty())
            return error;
        into = std::move(value);
        return {};
    }

    // Refuses a non-string node, an empty string, and a string holding a NUL, which would cut it
    // short wherever it is later used as a C string.
    std::string text(std::string& into) {
        const auto value = value_.value<std::string>();
        if (!value || value->empty() || value->find('\0') != std::string::npos)
            return wrongType("a non-empty string");
        into = *value;
        return {};
    }

    // A path; a leading "~/" is the home folder, as the shell would have made it.
    std::string path(std::optional<std::string>& into) {
        std::string value;
        if (std::string error = text(value); !error.empty())
            return error;
        std::string error;
        into = expandHome(value, error);
        return error;
    }

    // Where the password comes from: one source per table. An account's own replaces the one
    // [defaults] gives.
    std::string source(PasswordSource which) {
        // For each source already recorded: if the same table gave it, that is a second source in
        // one table and is refused. If another table gave it, its origin is erased so that this
        // one replaces it. Example: password-env in [defaults] and password-file in the account:
        // PasswordEnv (Defaults) is erased, and read then records PasswordFile as the account's.
        static constexpr SettingId kSources[] = {SettingId::PasswordFile, SettingId::PasswordEnv,
                                                 SettingId::PasswordCommand};
        for (const SettingId id : kSources) {
            const auto given = origins_.find(id);
            if (given == origins_.end())
                continue;
            if (given->second == origin_)
                return "give only one of password-file, password-env and password-command";
            origins_.erase(given);
        }
        // A file name goes through path() for "~/" expansion, while a variable name or a command
        // is taken as plain text.
        std::string from;
        if (std::string error = which == PasswordSource::File ? path(from) : text(from);
            !error.empty())
            return error;
        job_.passwordFrom = std::move(from);
        job_.passwordSource = which;
        return {};
    }

    // Used where the field is a plain string; it goes through the optional overload so both share
    // one expansion.
    std::string path(std::string& into) {
        std::optional<std::string> expanded;
        if (std::string error = path(expanded); !error.empty())
            return error;
        into = std::move(*expanded);
        return {};
    }

    // Only these two exact lower-case strings are accepted; "Status" is refused.
    std::string mode() {
        const auto value = value_.value<std::string>();
        if (value && *value == "status")
            job_.mode = Mode::Status;
        else if (value && *value == "delete")
            job_.mode = Mode::Delete;
        else
            return wrongType("\"status\" or \"delete\"");
        return {};
    }

    // An empty filter would run nothing and judge every message alike, as -e refuses it.
    std::string filter() {
        const auto value = value_.value<std::string>();
        // Refuses a value that is only spaces, tabs or line ends, as well as one holding a NUL.
        if (!value || value->find_first_not_of(" \t\r\n") == std::string::npos ||
            value->find('\0') != std::string::npos)
            return wrongType("a command");
        job_.filterCmd = *value;
        return {};
    }

    // The bounds come from the setting's row. The int64 value is checked against them before the
    // narrowing cast to int, so the cast never sees a value outside the row's range.
    std::string number(int& into, const Setting& row) {
        const long min = row.min, max = row.max;
        const toml::value<int64_t>* value = value_.as_integer();
        if (value == nullptr || value->get() < min || value->get() > max)
            return wrongType(
                ("a whole number from " + std::to_string(min) + " to " + std::to_string(max))
                    .c_str());
        into = static_cast<int>(value->get());
        return {};
    }

    // Only a TOML boolean is taken; the string "true" is refused.
    std::string flag(bool& into) {
        const toml::value<bool>* value = value_.as_boolean();
        if (value == nullptr)
            return wrongType("true or false");
        into = value->get();
        return {};
    }

    // The accepted names are those of parseOAuth2Provider. The message lists them for the user.
    std::string provider() {
        const auto value = value_.value<std::string>();
        const auto provider = value ? parseOAuth2Provider(*value) : std::nullopt;
        if (!provider)
            return wrongType("one of \"google\", \"microsoft\", \"custom\"");
        job_.oauth2.provider = *provider;
        return {};
    }

    // The mechanism comes from the same parser the auth option uses.
    std::string auth() {
        const auto value = value_.value<std::string>();
        const auto mechanism = value ? parseSaslMechanism(*value) : std::nullopt;
        if (!mechanism)
            return wrongType("one of \"user\", \"plain\", \"xoauth2\", \"oauthbearer\"");
        job_.options.auth = *mechanism;
        return {};
    }

    // One expression, or an array of them, as --match given once or more.
    std::string match() {
        // Any item in an array that is not a string refuses the whole key. A node that is neither
        // a string nor an array leaves expressions empty, and so does an empty array; both are
        // then refused below. The job's matches are replaced, not appended to.
        std::vector<std::string> expressions;
        if (const auto one = value_.value<std::string>())
            expressions.push_back(*one);
        else if (const toml::array* many = value_.as_array())
            for (const toml::node& item : *many) {
                const auto text = item.value<std::string>();
                if (!text)
                    return wrongType("a regular expression or an array of them");
                expressions.push_back(*text);
            }
        // An empty expression matches every head: a typo that would empty the mailbox.
        if (expressions.empty() || std::any_of(expressions.begin(), expressions.end(),
                                               [](const std::string& e) { return e.empty(); }))
            return wrongType("a regular expression or an array of them, none empty");
        job_.matches = std::move(expressions);
        return {};
    }

    // An age as --older-than takes it: a number of days, or a string with h, d or w.
    std::string age() {
        // An integer is turned back into its decimal text, so that 30 reaches parseAge as "30" and
        // a bare number of days follows the same rule as a string without a unit.
        std::optional<long> seconds;
        if (const toml::value<int64_t>* days = value_.as_integer())
            seconds = parseAge(std::to_string(days->get()));
        else if (const auto text = value_.value<std::string>())
            seconds = parseAge(*text);
        if (!seconds)
            return wrongType("an age: days, or a number with h, d or w");
        job_.olderThan = seconds;
        return {};
    }

    // Only "json" and "text" are taken; anything else leaves the report format as it was.
    std::string report() {
        const auto value = value_.value<std::string>();
        if (!value || (*value != "json" && *value != "text"))
            return wrongType("\"json\" or \"text\"");
        job_.options.report = *value == "json" ? ReportFormat::Json : ReportFormat::Text;
        return {};
    }

    // ageFromGiven records that a table named age-from, as opposed to the value being left as it
    // was.
    std::string ageFrom() {
        const auto value = value_.value<std::string>();
        const auto from = value ? parseAgeFrom(*value) : std::nullopt;
        if (!from)
            return wrongType("one of \"received\", \"date\", \"first-seen\"");
        job_.ageFrom = *from;
        job_.ageFromGiven = true;
        return {};
    }

    // A count of messages in the row's range.
    std::string count(std::optional<long>& into, const Setting& row) {
        const toml::value<int64_t>* value = value_.as_integer();
        if (value == nullptr || value->get() < row.min || value->get() > row.max)
            return wrongType(("a whole number from " + std::to_string(row.min) + " to " +
                              std::to_string(row.max))
                                 .c_str());
        into = static_cast<long>(value->get());
        return {};
    }

    // On success the pin replaces any earlier one.
    std::string fingerprint() {
        const auto value = value_.value<std::string>();
        const auto pin = value ? parseFingerprint(*value) : std::nullopt;
        if (!pin)
            return wrongType("a SHA-256 fingerprint: 32 bytes in hexadecimal separated by colons");
        job_.options.tls.pin = pin;
        return {};
    }

    // "1.2" or "1.3", as a string: a version is no number (as one, 1.10 would be 1.1).
    std::string tlsVersion() {
        const auto value = value_.value<std::string>();
        const auto version = value ? parseTlsVersion(*value) : std::nullopt;
        if (!version)
            return wrongType("\"1.2\" or \"1.3\"");
        job_.options.tls.minVersion = *version;
        return {};
    }

    // A size as --larger-than takes it: bytes, or a string with k, M or G.
    std::string size(std::optional<long>& into) {
        std::optional<long> size;
        if (const toml::value<int64_t>* bytes = value_.as_integer())
            size = parseSize(std::to_string(bytes->get()));
        else if (const auto text = value_.value<std::string>())
            size = parseSize(*text);
        if (!size)
            return wrongType("a size: bytes, or a number with k, M or G");
        into = size;
        return {};
    }

    // The job and origins belong to the caller; the reader only writes into them.
    MailboxJob& job_;
    SettingOrigins& origins_;
    // key_ and value_ refer to the caller's data. readAccountKey builds the reader and calls read
    // in one expression, so both outlive it.
    std::string_view key_;
    const toml::node& value_;
    SettingOrigin origin_;
};

} // namespace

// One reader per key; the result is read's: empty when taken, else why not.
std::string readAccountKey(MailboxJob& job, SettingOrigins& origins, std::string_view key,
                           const toml::node& value, SettingOrigin origin) {
    return KeyReader(job, origins, key, value, origin).read();
}
