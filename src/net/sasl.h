// SASL for POP3 (RFC 5034): the mechanisms this program logs in with, the client responses they
// send and what it reads out of a server's error challenge. It builds and reads bytes only; the
// session sends them (pop3). Every response carries a credential: callers take what they get into
// a Secret at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the session logs in. User is USER and PASS (RFC 1939), the rest are SASL mechanisms sent
// with AUTH.
enum class SaslMechanism {
    User,        // USER and PASS: what every POP3 server takes
    Plain,       // RFC 4616: user name and password in one response
    XOAuth2,     // Google's and Microsoft's bearer-token format
    OAuthBearer, // RFC 7628: the standard bearer-token mechanism
};

// The longest credential (password or access token) a SASL response is built from. Access tokens
// of the big providers run to a few kilobytes (Microsoft's reach some 2,500 bytes); a credential
// far longer than this is a wrong file or a broken helper, never a token.
constexpr size_t kMaxSaslCredential = 16384;

// Reads the value of --auth, without regard to case: "user", "plain", "xoauth2", "oauthbearer".
// Returns nothing for anything else. `text` is untrusted.
std::optional<SaslMechanism> parseSaslMechanism(std::string_view text);

// The mechanism's name as AUTH and CAPA's SASL line write it ("PLAIN", "XOAUTH2",
// "OAUTHBEARER"); "USER" for User.
const char* saslMechanismName(SaslMechanism mechanism);

// The initial client response of `mechanism` for `user` and `secret` (the password, or the access
// token for the two bearer-token mechanisms), base64-encoded (RFC 4648) without a line end:
// PLAIN "\0user\0secret" (RFC 4616), XOAUTH2 "user=U\1auth=Bearer T\1\1", OAUTHBEARER
// "n,a=U,\1auth=Bearer T\1\1" (RFC 7628, the user name escaped as RFC 5801 asks). The unencoded
// bytes are wiped before returning; the caller takes the result into a Secret (which wipes what
// the string leaves behind). Not for User.
std::string saslInitialResponse(SaslMechanism mechanism, std::string_view user,
                                std::string_view secret);

// What the client answers to an error challenge after its initial response (RFC 7628, section
// 3.2.3: a single ^A, encoded "AQ=="; XOAUTH2: an empty line), so that the server can finish the
// exchange with its refusal. For PLAIN, which has no challenges, the cancel "*" (RFC 5034).
std::string_view saslErrorAnswer(SaslMechanism mechanism);

// The "status" member of the JSON error object a bearer-token server sends as its challenge
// (RFC 7628, section 3.2.2; XOAUTH2 the same), such as "401" or "invalid_token": letters, digits
// and "_-." only, at most kMaxChallengeStatus of them. Returns nothing when the text has no such
// member. `json` is untrusted.
std::optional<std::string> challengeStatus(std::string_view json);

// The longest status shown: the statuses the mechanisms define are short words or HTTP codes.
constexpr size_t kMaxChallengeStatus = 40;
