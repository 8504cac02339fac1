// HTTPS POST for OAuth 2.0 (RFC 6749, section 3.2: a form POSTed to the token and device
// endpoints), through libcurl: HTTPS only, the certificate and its name checked against the
// system's store or SSL_CERT_FILE (SSL_CERT_DIR) as the POP3 connection's TLS is, no redirect
// followed, https_proxy honoured, the reply bounded in size and the whole exchange in time.
#pragma once

#include "base/deadline.h"
#include "system/secret.h"

#include <string>
#include <string_view>

// The largest reply body read from a provider: a token reply with a long JWT access token and an
// ID token stays below a few tens of kilobytes; anything larger is not a token reply.
constexpr size_t kMaxHttpsReplyBytes = 256 * 1024;

// How an exchange ended.
enum class HttpsEnd {
    Replied,     // a reply came: its status and body are in the HttpsReply
    Unreachable, // no reply: the name, the connect, the proxy, a time limit or a broken transfer
    Untrusted,   // the certificate or its name did not check out
    TooLarge,    // the body passed kMaxHttpsReplyBytes: nothing of it is kept
};

struct HttpsReply {
    HttpsEnd end = HttpsEnd::Unreachable;
    long status = 0;      // the HTTP status, when Replied
    Secret body;          // the body, when Replied: untrusted, and may carry tokens
    std::string why;      // for the other ends, libcurl's account of what failed
    std::string location; // a redirect's Location, said but never followed; untrusted
};

// POSTs `form` (application/x-www-form-urlencoded, built by the caller and holding secrets) to
// the https:// `url`, asking for JSON. The exchange ends by `exchangeSeconds` (0: no limit of its
// own) and by `until`, whichever comes first. `url` is the user's; the reply is the provider's and
// untrusted.
HttpsReply httpsPost(const std::string& url, const Secret& form, int exchangeSeconds,
                     const Deadline& until);

// `text` escaped for a form value (RFC 3986 unreserved bytes as they are, every other byte %XX),
// appended to `form`, which may be a secret's.
void appendFormValue(Secret& form, std::string_view text);

// Appends "name=value" (with "&" before it when the form is not empty), the value escaped.
void appendFormField(Secret& form, std::string_view name, std::string_view value);
