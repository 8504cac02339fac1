// Settings: one table of everything a user can set, one row per setting with its long option, its
// accounts-file key, its range, its line of help, and what it does: how its value is read from the
// command line and from the accounts file, where it goes in the job, how the command line's value
// is laid over an account's, and how --print-config shows it. The command line's parser, the
// accounts file's reader, the command-line-over-file overlay, --print-config, the guess at a
// mistyped name and --help's list of options all read it, so that a setting is one row.
#pragma once

#include "base/numbers.h" // parseSize, which every reader of a size setting takes
#include "job/setting_row.h"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Where a setting of a run came from, for --print-config; a setting with none is the program's
// own default. The later one wins: the accounts file's [defaults] table, then the account's own
// table, then the command line.
enum class SettingOrigin { Defaults, Account, CommandLine };

// The settings a run was given, each with where its value came from.
using SettingOrigins = std::map<SettingId, SettingOrigin>;

// A long option the command line knows, and whether it takes a value.
struct LongOption {
    std::string_view name; // "--timeout"
    bool takesValue;       // given as "--name=value" or as "--name value"
};

// Every setting, in --help's order.
std::span<const Setting> settings();

// Every long option the command line knows, in --help's order.
std::span<const LongOption> longOptions();

// The setting the long option `name` ("--name", without "=value") names; null when unknown.
// `name` is untrusted.
const Setting* settingForOption(std::string_view name);

// The setting the accounts-file key `key` names; null when unknown. `key` is untrusted.
const Setting* settingForKey(std::string_view key);

// The setting of `id`: every id has a row.
const Setting& setting(SettingId id);

// The known long option, or the known key, nearest to `typed` (a name without "=value"), when it
// is close enough to be a typo of it. `typed` is untrusted.
std::optional<std::string_view> nearestOption(std::string_view typed);
std::optional<std::string_view> nearestKey(std::string_view typed);

// --help's list of long options: each usage in a column, its help beside it.
std::string optionHelp();
