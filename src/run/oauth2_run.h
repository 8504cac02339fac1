// OAuth 2.0 for a mailbox job: the one-time login (--oauth2-login) and the access token of every
// later run, each with the mailbox's lock held, so that two runs of one mailbox never refresh at
// once and a rotated refresh token is never lost between them.
#pragma once

#include "oauth2/oauth2_exchange.h"

#include <string>

class Deadline;
struct MailboxJob;
class Secret;

// The exit status of an end: 0, 1, 3 (Ended and Refused), 6 (Unreachable), 2 (Untrusted).
int oauth2ExitStatus(OAuth2End end);

// The command line that authorizes the job's mailbox again, for messages: "--oauth2-login
// --account=NAME" for an account, else the provider, the client id, the server and the user.
std::string oauth2LoginCommand(const MailboxJob& job, const std::string& account);

// The token file of the job's mailbox and its folder (the state folder: --state-dir, else
// defaultStateDir); false, with why in `error`, when there is no state folder.
bool oauth2TokenPath(const MailboxJob& job, std::string& dir, std::string& path,
                     std::string& error);

// The access token of a run of `job` (whose OAuth 2.0 settings are checked), with its mailbox's
// lock already held: cached, or refreshed through the token file (oauth2AccessToken), every
// exchange within --timeout and `until`. `message` says why not, or warns when the refreshed
// tokens could not be kept.
OAuth2End oauth2RunToken(const MailboxJob& job, const Deadline& until, const std::string& account,
                         Secret& access, std::string& message);

// --oauth2-login for `job` (checked settings, server and user):
// takes the mailbox's lock, runs the device grant when the provider has a device
// endpoint and the code grant otherwise, keeps the refresh token (and the access token with it)
// in the token file, says on standard output where, and returns the exit status. Every failure
// is said on standard error as "PROGRAM: why".
int runOAuth2Login(const char* program, const MailboxJob& job);
