// OAuth 2.0 at run time: the exchanges with a provider's token endpoint that every grant ends
// with (RFC 6749, section 4.1.3; RFC 8628, section 3.4), and the refresh that gives each later run
// its access token (section 6), reusing a cached one until shortly before it expires and keeping
// a rotated refresh token. What goes wrong is sorted into the ends that scripts read as exit
// statuses.
#pragma once

#include "base/deadline.h"
#include "job/oauth2_provider.h"
#include "oauth2/oauth2_reply.h"
#include "system/secret.h"

#include <ctime>
#include <string>

// A cached access token is used until this many seconds before it expires, so that it does not
// expire between the check and the server's look at it.
constexpr long kAccessTokenMarginSeconds = 60;

// How an OAuth 2.0 step ended.
enum class OAuth2End {
    Ok,
    Usage,       // a setting or a file that cannot be used: nothing was asked of the provider
    Ended,       // the provider refused the refresh token (invalid_grant): log in again
    Refused,     // the provider refused otherwise (the client, the scope, the user's consent)
    Unreachable, // no usable answer from the provider: try again later
    Untrusted,   // the provider's certificate did not check out
};

// What every exchange with a provider needs.
struct OAuth2Context {
    OAuth2Settings settings;   // checked (checkOAuth2Settings)
    OAuth2Endpoints endpoints; // of the settings
    std::string user;          // the mailbox's user, for messages
    std::string provider;      // oauth2ProviderName, for messages
    Secret clientSecret;       // from --oauth2-client-secret-file; empty: a public client
    int exchangeSeconds = 0;   // --timeout: each exchange's own limit; 0: none
    Deadline until;            // --max-time: the whole run's end
};

// Fills `context` from the settings, the user and the limits, reading the client secret file
// (private as the password file) when there is one. Usage, with why in `message`, when it cannot.
OAuth2End makeOAuth2Context(const OAuth2Settings& settings, const std::string& user,
                            int exchangeSeconds, const Deadline& until, OAuth2Context& context,
                            std::string& message);

// POSTs `form` to `url` and sorts what came back: Ok with the reply in `http` (a status below
// 300), or the end that says why not, in `message`.
struct HttpsReply;
OAuth2End postProviderForm(const OAuth2Context& context, const std::string& url, const Secret& form,
                           HttpsReply& http, std::string& message);

// POSTs `form` (the grant's fields) to `url` with the client's id, and its secret when it has
// one, and reads the reply. Ok with the tokens in `reply` (kind Granted), or Refused with the
// provider's error in `reply` (kind Error) and said in `message`, or another end said in
// `message`. The caller words invalid_grant and the device grant's waiting codes.
OAuth2End postTokenRequest(const OAuth2Context& context, const std::string& url, Secret form,
                           TokenReply& reply, std::string& message);

// The provider's error, as messages say it: "CODE" or "CODE (DESCRIPTION)".
std::string providerError(const TokenReply& reply);

// The access token for a run, from the token file `path` in the folder `dir`: the cached one
// while more than kAccessTokenMarginSeconds of it are left at `now`, else a new one from the
// refresh grant, cached in the file with the refresh token the provider rotated in, if it did.
// `login` is the command line that authorizes the mailbox again ("--oauth2-login --account=NAME"),
// for the messages that ask for it. The token file is untrusted; nothing secret reaches `message`.
OAuth2End oauth2AccessToken(const OAuth2Context& context, const std::string& dir,
                            const std::string& path, const std::string& login, std::time_t now,
                            Secret& access, std::string& message);
