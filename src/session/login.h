// The login of a mailbox session: STLS (RFC 2595) before it when asked, then USER and PASS (RFC
// 1939) or AUTH with a SASL mechanism (RFC 5034). Nothing of the login goes out before its values
// are checked, and the credentials are never printed, at any verbosity.
#pragma once

#include "job/outcome.h"
#include "net/sasl.h"

#include <cstddef>
#include <optional>
#include <string_view>

struct Session;

// The longest command with an initial response (RFC 5034, section 4): a longer AUTH command goes
// out without it, and the response follows the server's empty challenge.
constexpr size_t kMaxAuthCommand = 255;

// STLS right after the greeting: only when the server lists it in its CAPA reply, and only a
// handshake that verifies lets the login go out (NoConnection otherwise, said on the error
// stream). The server's replies are untrusted.
SessionOutcome startTlsSession(Session& session);

// The outcome of a refusal (`reply`, untrusted) of the login, STAT or QUIT, by its response code
// (RFC 2449, RFC 3206): TryLater for [IN-USE], [LOGIN-DELAY] and [SYS/TEMP], `otherwise` for the
// rest. The code's explanation goes on the error stream after the refusal line the caller printed
// on standard output: always for the codes that say to try later and for [SYS/PERM], at -v only
// for [AUTH] (Dovecot puts it before every wrong password, and the refusal line shows it already).
SessionOutcome refusalOutcome(Session& session, std::string_view reply, SessionOutcome otherwise);

// How a login ended.
struct LoginEnd {
    SessionOutcome outcome = SessionOutcome::Completed;
};

// USER then PASS. `user` and `password` are absent only when nobody gave them: nothing is sent
// then. Both values are checked for line breaks before either is sent, so that one in the password
// cannot ride in behind an accepted user name as a command of its own. Completed once logged in;
// LoginRefused after the refusal, said on standard output (TryLater when its response code says to
// try again later, see refusalOutcome).
// With `pipelineLogin`, CAPA is asked first (unless it was on this connection), and when it lists
// PIPELINING (RFC 2449, section 6.6), USER and PASS go out in one write, saving a round trip;
// their replies are read in order and the first refusal ends the login. Nothing goes out behind
// PASS before its answer: a server may change process there and lose it.
// Otherwise each command waits for the reply to the one before.
LoginEnd logIn(Session& session, std::optional<std::string_view> user,
               std::optional<std::string_view> password, bool pipelineLogin);

// AUTH with `mechanism`, the password being the access token for XOAUTH2 and OAUTHBEARER, and
// only when the server lists the mechanism in its CAPA reply. Outcomes as for logIn. The server's
// replies and challenges are untrusted.
// Nothing goes out behind the credentials before the server's verdict.
LoginEnd authenticate(Session& session, SaslMechanism mechanism,
                      std::optional<std::string_view> user,
                      std::optional<std::string_view> password);
