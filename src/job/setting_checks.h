// The settings that do not go together, each checked once for every front end and worded for
// the command line's options or for the accounts file's keys.
#pragma once

#include <optional>
#include <string>

struct MailboxJob;

// How a sentence names settings: as the command line's options ("--ignore-case needs --match")
// or as the accounts file's keys ("ignore-case needs match").
enum class SettingNames { Options, Keys };

// The first of the settings of `job` that do not go together among the rules (a filter with
// rules, --ignore-case without --match, --age-from without --older-than), said in a sentence
// that names them as `names` says; nothing when they go together.
std::optional<std::string> ruleConflict(const MailboxJob& job, SettingNames names);

// The same for --oauth2 given with a password source, or with a login that takes no token.
std::optional<std::string> oauth2Conflict(const MailboxJob& job, SettingNames names);

// The same for --server-info given with what only a counting or deleting run does.
std::optional<std::string> serverInfoConflict(const MailboxJob& job, SettingNames names);
