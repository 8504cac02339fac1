// The kinds of value a setting takes (a switch, a number, a size, a word from a list, a text, a
// path), each with what it does in every place that meets it: read from the command line, read from
// the accounts file, laid over an account, shown by --print-config. A row of the settings table
// names its kind and the field of the job it goes to; a setting unlike any kind has functions of
// its own in the table. Only settings.cpp includes this. Every value read is untrusted.
#pragma once

#include "base/home_path.h"
#include "base/numbers.h"
#include "base/text.h"
#include "job/job.h"
#include "job/setting_row.h"

#include <optional>
#include <string>
#include <string_view>

// "--NAME needs PHRASE": how the command line refuses a bad value.
std::string optionNeeds(const Setting& row, std::string_view phrase);

// The row's own phrase, its range's end put in for "{max}".
std::string needsText(const Setting& row);

// "\"KEY\" needs PHRASE": how the accounts file refuses a value of the wrong kind.
std::string keyNeeds(const Setting& row, std::string_view phrase);

// "a whole number from MIN to MAX", the accounts file's phrase for a number in the row's range.
std::string wholeNumberPhrase(const Setting& row);

// A text that may stand as a value: not empty, no NUL.
bool isPlainText(const std::optional<std::string>& text);

std::string yesNo(bool value);

// One word of a setting that takes one of a few, and the value it stands for.
template <typename Value> struct Word {
    std::string_view name;
    Value value;
};

// "a or b", or "one of a, b, c"; each word in quotes when `quoted` (as the accounts file writes
// them).
template <typename Value, size_t count>
std::string wordsPhrase(const Word<Value> (&words)[count], bool quoted) {
    const auto word = [&](size_t i) {
        const std::string name(words[i].name);
        return quoted ? "\"" + name + "\"" : name;
    };
    if (count == 2)
        return word(0) + " or " + word(1);
    std::string phrase = "one of ";
    for (size_t i = 0; i < count; ++i)
        phrase += (i == 0 ? "" : ", ") + word(i);
    return phrase;
}

template <typename Value, size_t count>
std::optional<Value> findWord(const Word<Value> (&words)[count], std::string_view text,
                              bool anyCase) {
    for (const Word<Value>& word : words)
        if (anyCase ? equalsIgnoringCase(text, word.name) : text == word.name)
            return word.value;
    return std::nullopt;
}

// The kinds. `field` is a generic lambda that gives the setting's place in a job (or in the
// command line's RunChoice, for the run* kinds): [](auto& job) -> auto& { return job.x; }.
namespace setting_kind {

// Nothing to do after a value was taken.
constexpr auto nothingMore = [](MailboxJob&) {};

// A switch on the command line (it sets `on`), true or false in the file.
template <auto field, bool on = true> constexpr SettingBehaviour flag() {
    return {[](const Setting&, std::string_view, SettingTarget& to) {
                field(to.job) = on;
                return std::string();
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                if (!value.boolean)
                    return keyNeeds(row, "true or false");
                field(job) = *value.boolean;
                return std::string();
            },
            [](const MailboxJob& line, MailboxJob& account) { field(account) = field(line); },
            [](const MailboxJob& job) { return std::optional(yesNo(field(job))); }};
}

// A whole number in the row's range, in an int.
template <auto field> constexpr SettingBehaviour number() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
                const auto number = parseStrictNumber(value, row.min, row.max);
                if (!number)
                    return optionNeeds(row, needsText(row));
                field(to.job) = static_cast<int>(*number);
                return std::string();
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                if (!value.integer || *value.integer < row.min || *value.integer > row.max)
                    return keyNeeds(row, wholeNumberPhrase(row));
                field(job) = static_cast<int>(*value.integer);
                return std::string();
            },
            [](const MailboxJob& line, MailboxJob& account) { field(account) = field(line); },
            [](const MailboxJob& job) { return std::optional(std::to_string(field(job))); }};
}

// A whole number in the row's range, in an optional long (unset: not given).
template <auto field> constexpr SettingBehaviour count() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
                const auto number = parseStrictNumber(value, row.min, row.max);
                if (!number)
                    return optionNeeds(row, needsText(row));
                field(to.job) = *number;
                return std::string();
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                if (!value.integer || *value.integer < row.min || *value.integer > row.max)
                    return keyNeeds(row, wholeNumberPhrase(row));
                field(job) = static_cast<long>(*value.integer);
                return std::string();
            },
            [](const MailboxJob& line, MailboxJob& account) { field(account) = field(line); },
            [](const MailboxJob& job) -> std::optional<std::string> {
                if (!field(job))
                    return std::nullopt;
                return std::to_string(*field(job));
            }};
}

// A size: bytes, or a number with k, M or G; in the file also a whole number of bytes.
template <auto field> constexpr SettingBehaviour size() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
                field(to.job) = parseSize(value);
                if (!field(to.job))
                    return optionNeeds(row, "a size: bytes, or a number with k, M or G");
                return std::string();
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                std::optional<long> size;
                if (value.integer)
                    size = parseSize(std::to_string(*value.integer));
                else if (value.text)
                    size = parseSize(*value.text);
                if (!size)
                    return keyNeeds(row, "a size: bytes, or a number with k, M or G");
                field(job) = size;
                return std::string();
            },
            [](const MailboxJob& line, MailboxJob& account) { field(account) = field(line); },
            [](const MailboxJob& job) -> std::optional<std::string> {
                if (!field(job))
                    return std::nullopt;
                return std::to_string(*field(job));
            }};
}

// A text, not empty, in an optional string.
template <auto field> constexpr SettingBehaviour text() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
                if (value.empty())
                    return optionNeeds(row, "a value");
                field(to.job) = std::string(value);
                return std::string();
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                if (!isPlainText(value.text))
                    return keyNeeds(row, "a non-empty string");
                field(job) = *value.text;
                return std::string();
            },
            [](const MailboxJob& line, MailboxJob& account) { field(account) = field(line); },
            [](const MailboxJob& job) -> std::optional<std::string> { return field(job); }};
}

// A path, in an optional string; a leading "~/" is the home folder, as the shell would have made
// it (after "=" it did not).
template <auto field> constexpr SettingBehaviour path() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
                if (value.empty())
                    return optionNeeds(row, "a value");
                std::string error;
                if (const auto path = expandHome(value, error))
                    field(to.job) = *path;
                return error;
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                if (!isPlainText(value.text))
                    return keyNeeds(row, "a non-empty string");
                std::string error;
                field(job) = expandHome(*value.text, error);
                return error;
            },
            [](const MailboxJob& line, MailboxJob& account) { field(account) = field(line); },
            [](const MailboxJob& job) -> std::optional<std::string> { return field(job); }};
}

// One word of `words` (any case, with `anyCase`); `taken` runs on the job after each value taken.
template <auto field, const auto& words, bool anyCase = false, auto taken = nothingMore>
constexpr SettingBehaviour word() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
                const auto found = findWord(words, value, anyCase);
                if (!found)
                    return optionNeeds(row, wordsPhrase(words, false));
                field(to.job) = *found;
                taken(to.job);
                return std::string();
            },
            [](const Setting& row, const KeyValue& value, MailboxJob& job) {
                const auto found =
                    value.text ? findWord(words, *value.text, anyCase) : std::nullopt;
                if (!found)
                    return keyNeeds(row, wordsPhrase(words, true));
                field(job) = *found;
                taken(job);
                return std::string();
            },
            [](const MailboxJob& line, MailboxJob& account) {
                field(account) = field(line);
                taken(account);
            },
            [](const MailboxJob& job) -> std::optional<std::string> {
                if constexpr (requires { field(job).has_value(); })
                    if (!field(job))
                        return std::nullopt; // an optional word not given
                for (const auto& word : words)
                    if (word.value == field(job))
                        return std::string(word.name);
                return "none";
            }};
}

// A switch of the command line's RunChoice: the command line alone gives it.
template <auto field> constexpr SettingBehaviour runFlag() {
    return {[](const Setting&, std::string_view, SettingTarget& to) {
        field(*to.run) = true;
        return std::string();
    }};
}

// A whole number in the row's range, in the command line's RunChoice.
template <auto field> constexpr SettingBehaviour runNumber() {
    return {[](const Setting& row, std::string_view value, SettingTarget& to) {
        const auto number = parseStrictNumber(value, row.min, row.max);
        if (!number)
            return optionNeeds(row, needsText(row));
        field(*to.run) = static_cast<int>(*number);
        return std::string();
    }};
}

} // namespace setting_kind

// The settings unlike any kind, each part a function (see SettingBehaviour for what each part
// takes and returns).

// --password-file, --password-env, --password-command (which one: the row's id). One source on
// the command line; in the file, one per table is its reader's rule.
std::string passwordFromOption(const Setting& row, std::string_view value, SettingTarget& to);
std::string passwordFromKey(const Setting& row, const KeyValue& value, MailboxJob& job);
void passwordOverlay(const MailboxJob& line, MailboxJob& account);

// --match: repeatable on the command line; in the file one expression or an array of them.
std::string matchFromOption(const Setting& row, std::string_view value, SettingTarget& to);
std::string matchFromKey(const Setting& row, const KeyValue& value, MailboxJob& job);
void matchOverlay(const MailboxJob& line, MailboxJob& account);
std::optional<std::string> matchShow(const MailboxJob& job);

// --older-than: an age with h, d or w; in the file also a whole number of days.
std::string olderThanFromOption(const Setting& row, std::string_view value, SettingTarget& to);
std::string olderThanFromKey(const Setting& row, const KeyValue& value, MailboxJob& job);
void olderThanOverlay(const MailboxJob& line, MailboxJob& account);
std::optional<std::string> olderThanShow(const MailboxJob& job);

// --tls-fingerprint: a SHA-256 digest as openssl writes it.
std::string fingerprintFromOption(const Setting& row, std::string_view value, SettingTarget& to);
std::string fingerprintFromKey(const Setting& row, const KeyValue& value, MailboxJob& job);
void fingerprintOverlay(const MailboxJob& line, MailboxJob& account);
std::optional<std::string> fingerprintShow(const MailboxJob& job);

// The file's filter, -e on the command line.
std::string filterFromKey(const Setting& row, const KeyValue& value, MailboxJob& job);
std::optional<std::string> filterShow(const MailboxJob& job);

// --server-info over an account: the command line's choice of what to do replaces the file's.
void serverInfoOverlay(const MailboxJob& line, MailboxJob& account);

// --oauth2-scope's line in --print-config: the provider's scope when none was given.
std::optional<std::string> oauth2ScopeShow(const MailboxJob& job);

// The command line's choice of accounts: --account=NAME (each time given), --config=FILE,
// --shard=I/N.
std::string accountFromOption(const Setting& row, std::string_view value, SettingTarget& to);
std::string configFromOption(const Setting& row, std::string_view value, SettingTarget& to);
std::string shardFromOption(const Setting& row, std::string_view value, SettingTarget& to);
