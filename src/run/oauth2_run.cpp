/*
 * Carries out OAuth 2.0 for a mailbox job: finding the token file in the state folder, getting a
 * run's access token, and the interactive login that stores a refresh token. runOAuth2Login first
 * finds the token path. It then takes the mailbox lock before any exchange, builds the context,
 * runs one grant and writes the tokens. Each of its failures goes through sayEnd, which prints the
 * reason and maps the OAuth2End to an exit status. oauth2RunToken builds the same context but
 * leaves the lock to its caller and the token work to oauth2AccessToken.
 */
#include "run/oauth2_run.h"

#include "job/job.h"
#include "job/outcome.h"
#include "oauth2/oauth2_grant.h"
#include "oauth2/token_store.h"
#include "run/job_lock.h"
#include "state/first_seen.h"
#include "state/mailbox_lock.h"
#include "system/secret.h"

#include <cstdio>
#include <ctime>

namespace {

// Standard output is flushed before the error is written, so that anything already printed, such
// as a grant's instructions, comes before the error when both streams go to one terminal or file.
int sayEnd(const char* program, OAuth2End end, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return oauth2ExitStatus(end);
}

} // namespace

int oauth2ExitStatus(OAuth2End end) {
    switch (end) {
    case OAuth2End::Ok:
        return kExitSuccess;
    case OAuth2End::Usage:
        return kExitUsage;
    // A grant that ended and one that was refused both give the refused-login status.
    case OAuth2End::Ended:
    case OAuth2End::Refused:
        return kExitLoginRefused;
    case OAuth2End::Unreachable:
        return kExitTryLater;
    case OAuth2End::Untrusted:
        return kExitConnection;
    }
    // Reached only for a value outside the enumeration, for example one cast from an integer,
    // which is then treated as a usage error.
    return kExitUsage;
}

// An account's name alone is enough to repeat the login. Otherwise the command spells out the
// provider word (Custom when none is set), the client id, the server and the user, e.g.
// "--oauth2-login --oauth2=WORD --oauth2-client-id=ID HOST USER". An unset server or user is left
// blank.
std::string oauth2LoginCommand(const MailboxJob& job, const std::string& account) {
    if (!account.empty())
        return "--oauth2-login --account=" + account;
    return "--oauth2-login --oauth2=" +
           std::string(oauth2ProviderWord(job.oauth2.provider.value_or(OAuth2Provider::Custom))) +
           " --oauth2-client-id=" + job.oauth2.clientId + " " + job.server.value_or("") + " " +
           job.user.value_or("");
}

bool oauth2TokenPath(const MailboxJob& job, std::string& dir, std::string& path,
                     std::string& error) {
    // An explicit state folder wins. defaultStateDir is asked only when there is none, and its
    // failure leaves the reason in error.
    std::optional<std::string> folder = job.stateDir;
    if (!folder && !(folder = defaultStateDir(error)))
        return false;
    dir = *folder;
    // The file name is derived from the mailbox's name, so each mailbox gets its own file within
    // the shared folder.
    path = dir + "/" + tokenFileName(mailboxName(job));
    return true;
}

OAuth2End oauth2RunToken(const MailboxJob& job, const Deadline& until, const std::string& account,
                         Secret& access, std::string& message) {
    std::string dir, path;
    // A missing state folder is reported as a usage problem, not as a refusal.
    if (!oauth2TokenPath(job, dir, path, message))
        return OAuth2End::Usage;
    OAuth2Context context;
    if (const OAuth2End end = makeOAuth2Context(
            job.oauth2, job.user.value_or(""), job.options.timeoutSeconds, until, context, message);
        end != OAuth2End::Ok)
        return end;
    // The current time lets oauth2AccessToken tell a still-valid cached token from an expired one.
    // The login command is there for messages that ask the user to authorize again.
    return oauth2AccessToken(context, dir, path, oauth2LoginCommand(job, account),
                             std::time(nullptr), access, message);
}

int runOAuth2Login(const char* program, const MailboxJob& job) {
    std::string dir, path, message;
    if (!oauth2TokenPath(job, dir, path, message))
        return sayEnd(program, OAuth2End::Usage, message);
    // One deadline bounds both the wait for the lock and every exchange of the grant that follows.
    const Deadline until = Deadline::after(job.options.maxTimeSeconds);
    MailboxLock lock;
    // Only Busy, where another run holds the mailbox, stops the login, with the try-later status.
    // Unlocked and Held both go on to the grant.
    switch (lockJobMailbox(job, until, lock, message)) {
    case MailboxLocking::Busy:
        return sayEnd(program, OAuth2End::Unreachable, message);
    case MailboxLocking::Unlocked:
    case MailboxLocking::Held:
        break;
    }
    OAuth2Context context;
    if (const OAuth2End end = makeOAuth2Context(
            job.oauth2, job.user.value_or(""), job.options.timeoutSeconds, until, context, message);
        end != OAuth2End::Ok)
        return sayEnd(program, end, message);
    TokenReply reply;
    // A non-empty device URL selects the device grant, and an empty one the code grant. Both write
    // their instructions to standard output.
    const OAuth2End end = context.endpoints.deviceUrl.empty()
                              ? codeGrant(context, stdout, reply, message)
                              : deviceGrant(context, stdout, reply, message);
    if (end != OAuth2End::Ok)
        return sayEnd(program, end, message);
    // Without a refresh token no later run could refresh, so the login fails here, before anything
    // is written to the token file.
    if (reply.refresh.empty())
        return sayEnd(program, OAuth2End::Refused,
                      context.provider + " granted no refresh token for " + context.user +
                          ": the scope must allow offline access (offline_access, or Google's "
                          "access_type=offline)");
    StoredTokens tokens;
    tokens.refresh = std::move(reply.refresh);
    tokens.access = std::move(reply.access);
    // The expiry is stored as an absolute time, now plus the reply's lifetime: an expiresIn of
    // 3600 means one hour after the login.
    tokens.accessExpires = std::time(nullptr) + reply.expiresIn;
    if (!writeTokenFile(dir, path, tokens, message))
        return sayEnd(program, OAuth2End::Usage, message);
    std::printf("authorized %s at %s: the refresh token is kept in %s\n", context.user.c_str(),
                context.provider.c_str(), path.c_str());
    std::fflush(stdout);
    return kExitSuccess;
}
