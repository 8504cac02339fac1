// What an OAuth 2.0 provider answers at its token endpoint (RFC 6749, sections 5.1 and 5.2) and
// its device authorization endpoint (RFC 8628, section 3.2), read strictly. Every field is the
// provider's and untrusted: a token with a byte outside its grammar is refused here, before it can
// reach a POP3 server or a file, and every text that may be shown is checked to be plain visible
// ASCII. The JSON is parsed into storage that is wiped as it is freed, since it holds the tokens.
#pragma once

#include "system/secret.h"

#include <string>
#include <string_view>

// The longest token taken, access or refresh: as long as a SASL credential may be.
constexpr size_t kMaxTokenBytes = 16384;

// The longest text of a provider shown to the user (an error's description, a user code, a
// verification URI): enough for every real one, and a line on a terminal.
constexpr size_t kMaxShownProviderText = 512;

// The longest lifetime believed of a token or a device code: a day. A provider that claims more
// is cached no longer than that.
constexpr long kMaxTokenLifetimeSeconds = 86400;

// An access token as RFC 6750 (section 2.1) writes one: b64token, 1*( ALPHA / DIGIT / "-" / "." /
// "_" / "~" / "+" / "/" ) *"=", at most kMaxTokenBytes.
bool isB64Token(std::string_view token);

// A refresh token or a device code as RFC 6749 (appendix A) allows: 1*VSCHAR, printable ASCII
// from 0x20 to 0x7e, at most kMaxTokenBytes.
bool isVisibleToken(std::string_view token);

// What a token endpoint answered.
struct TokenReply {
    enum class Kind {
        Granted,  // tokens: access is a b64token, refresh (maybe empty) a visible token
        Error,    // an OAuth 2.0 error: `error` is its code, `description` its text, if any
        Unusable, // neither: `problem` says why (HTML, no JSON object, a token with a bad byte)
    };
    Kind kind = Kind::Unusable;
    Secret access;
    Secret refresh;     // empty: the reply carried none (the old one stays good)
    long expiresIn = 0; // seconds, 0 to kMaxTokenLifetimeSeconds; 0: not said
    std::string error;  // checked: at most kMaxShownProviderText visible bytes
    std::string description;
    std::string problem;
};

// Reads the reply of HTTP status `status` with `body`. A 200 must be a JSON object with a
// "token_type" of "Bearer" (any case) and an "access_token"; a 400 or 401 one with an "error".
TokenReply readTokenReply(long status, const Secret& body);

// What a device authorization endpoint answered (RFC 8628, section 3.2).
struct DeviceAuthorization {
    Secret deviceCode;
    std::string userCode;                // visible text, for the user to type
    std::string verificationUri;         // an https:// URI of visible bytes
    std::string verificationUriComplete; // the same with the code in it; empty when not sent
    long expiresIn = 0;                  // 1 to kMaxTokenLifetimeSeconds
    long interval = 5;                   // seconds between polls: RFC 8628's 5 when not said
};

// Reads the device endpoint's reply into `out`; false, with why in `problem`, when it is not one
// (an OAuth 2.0 error reply is said with its code and description).
bool readDeviceReply(long status, const Secret& body, DeviceAuthorization& out,
                     std::string& problem);
