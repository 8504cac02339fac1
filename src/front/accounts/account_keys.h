// One key of an accounts-file table read into an account: the key's row in the settings table,
// the TOML type it takes, its range, and the checks the command line makes of the same setting.
// The file as a whole (its tables, [defaults], the order of the accounts) is the accounts unit's.
#pragma once

#include "job/job.h"
#include "job/settings.h"

#include <string>
#include <string_view>

// Failures travel as return values in this program: toml++ reports them in its parse result. Set
// here, for every unit that reads the file's nodes alike.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

// Reads `key` of a table, with its `value`, into `job`, and notes in `origins` that `origin` gave
// it ([defaults] or the account's own table). Returns an empty string when it was taken, else why
// not, without the file and line. A key that is no setting is named with the nearest one; a
// "password" key is refused with where a password belongs. `key` and `value` are untrusted.
std::string readAccountKey(MailboxJob& job, SettingOrigins& origins, std::string_view key,
                           const toml::node& value, SettingOrigin origin);
