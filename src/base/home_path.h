// A leading "~/" in a path the user gave: the home folder, as the shell would have made it had it
// seen the "~". It does not for "--password-file=~/pw" (the tilde is not at the start of the
// word) nor for a path in the accounts file, which no shell reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// `path` with a leading "~/" replaced by the home folder: $HOME when it is an absolute path,
// otherwise the home folder the password database gives the user running the program. Any other
// path, "~user/..." and a lone "~" included, comes back as it is. Nothing, with a sentence naming
// the path in `error`, when neither gives an absolute folder. `path` and the environment are
// untrusted.
std::optional<std::string> expandHome(std::string_view path, std::string& error);

// expandHome with the two homes given: `environmentHome` for $HOME and `databaseHome` for the
// password database's entry (null: none), so that every case can be tried without changing the
// process's user. The texts are untrusted.
std::optional<std::string> expandHomeWith(std::string_view path, const char* environmentHome,
                                          const char* databaseHome, std::string& error);
