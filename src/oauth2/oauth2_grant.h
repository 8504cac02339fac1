// The two ways to authorize a mailbox once (--oauth2-login), each ending with the refresh token
// that later runs live on: the device authorization grant (RFC 8628), when the provider has a
// device endpoint, and otherwise the authorization code grant with PKCE (RFC 7636, S256) and a
// loopback redirect (RFC 8252, section 7.3). Both print what the user must do on `out` and never
// print a token.
#pragma once

#include "oauth2/oauth2_exchange.h"

#include <cstdio>

// The longest the code grant waits for the browser's redirect when --max-time gives no limit: a
// person finding the page, logging in and consenting takes minutes, not more.
constexpr int kRedirectWaitSeconds = 600;

// The longest one connection to the loopback address may take to send its request, and the
// largest request read: a browser sends its redirect at once, in well under this.
constexpr int kRedirectRequestSeconds = 10;
constexpr size_t kMaxRedirectRequestBytes = 16384;

// The bounds on the interval a device grant polls at, whatever the provider asks: below a second
// is a flood, above a minute a user left waiting. slow_down adds RFC 8628's five seconds.
constexpr long kMinPollSeconds = 1;
constexpr long kMaxPollSeconds = 60;
constexpr long kSlowDownSeconds = 5;

// Runs the device grant: asks the device endpoint for a code, prints the verification URI and
// the user code, and polls the token endpoint at the interval the provider asks, honouring
// authorization_pending and slow_down, until it grants tokens (Ok, in `tokens`), the code expires
// (expired_token, or its lifetime or `context.until` passes), the user refuses (access_denied), or
// another end. The provider's replies are untrusted.
OAuth2End deviceGrant(const OAuth2Context& context, FILE* out, TokenReply& tokens,
                      std::string& message);

// Runs the code grant: listens on 127.0.0.1 on a free port, prints the authorization URL (and
// opens it with xdg-open when DISPLAY or WAYLAND_DISPLAY is set), takes the single redirect to
// that address, checks its state, and exchanges its code with the PKCE verifier. The redirect is
// untrusted: whoever reaches the loopback port may send it.
OAuth2End codeGrant(const OAuth2Context& context, FILE* out, TokenReply& tokens,
                    std::string& message);
