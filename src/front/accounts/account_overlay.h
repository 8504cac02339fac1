// An account made ready to run: the command line's flags and options laid over what the accounts
// file says of it, and the settings that must go together checked once more on the whole.
#pragma once

#include "front/accounts/accounts.h"

#include <string>

struct CommandLine;

// Lays the command line's flags over an account (the command line wins), then checks what the run
// needs: a mode, a password source, a server that parseServer takes (kept in `address`), no
// --starttls with pop3s://, header rules that compile and do not come with a filter command, no
// quiet with -v. Refuses with "account NAME: why" in `error`.
bool completeAccount(Account& account, const CommandLine& line, std::string& error);
