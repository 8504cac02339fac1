// The token file of a mailbox that logs in with OAuth 2.0: its refresh token, and the access token
// last had with the moment it expires, so that a run within its lifetime asks the provider for
// nothing. One file per mailbox in the state folder, beside the first-seen state: private (0600 in
// a 0700 folder), read strictly and written whole and atomically (a temporary file, fsynced,
// renamed, the folder fsynced), so that a rotated refresh token replaces the old one or does not,
// never half. The mailbox lock covers it: two runs of one mailbox never refresh at once.
//
// The file:
//     mailbroom oauth2 1
//     refresh <refresh token>
//     access <unix seconds it expires> <access token>     (this line only when one is cached)
#pragma once

#include "system/secret.h"

#include <ctime>
#include <string>
#include <string_view>

// The file's first line (with its line feed): the format and its version.
constexpr std::string_view kTokenFileHeader = "mailbroom oauth2 1\n";

// The largest token file read: the header and the two lines with the longest tokens.
constexpr size_t kMaxTokenFileBytes = 2 * 16384 + 128;

// The tokens of a mailbox.
struct StoredTokens {
    Secret refresh;                // never empty in a file that was read
    Secret access;                 // empty: none cached
    std::time_t accessExpires = 0; // when `access` expires (unix seconds)
};

// The token file's name (without a folder) for `mailbox` ("user@host:port"): stateFileName's
// escaping, with ".oauth2" in place of ".state". `mailbox` is untrusted.
std::string tokenFileName(std::string_view mailbox);

enum class TokenFileRead {
    Ok,      // `out` holds the tokens
    Missing, // there is no file: the mailbox was never authorized here
    Failed,  // see `error`: a file that is not ours, not private, too large or not as written
};

// Reads the token file `path` into `out`. The file is untrusted: it must be a private regular file
// of ours (isPrivateFile, never through a link), at most kMaxTokenFileBytes, with a refresh token
// of visible bytes and a cached access token that is a b64token. The tokens never appear in
// `error`.
TokenFileRead readTokenFile(const std::string& path, StoredTokens& out, std::string& error);

// Writes `tokens` to `path` in the folder `dir` (made private, with its parents, when missing)
// atomically as described above. False, with a sentence in `error`, when it could not: the old
// file then stays as it was.
bool writeTokenFile(const std::string& dir, const std::string& path, const StoredTokens& tokens,
                    std::string& error);
