// What a run trusts on a TLS connection, beyond OpenSSL's defaults: a file of authorities of its
// own (--tls-trust-file), the SHA-256 fingerprint of the one server certificate it accepts
// (--tls-fingerprint) and the oldest TLS version it speaks (--tls-min-version); and what a
// finished handshake shows of the server (its protocol, cipher and certificate), for -v and
// --server-info.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bytes of a SHA-256 digest (FIPS 180-4).
constexpr size_t kSha256Bytes = 32;
using Sha256 = std::array<unsigned char, kSha256Bytes>;

// The oldest TLS version a run accepts. RFC 8314, section 4.1, asks for 1.2 or newer: 1.2 stays
// the default, since servers that offer nothing newer are still common.
enum class TlsVersion { V1_2, V1_3 };

// How a run judges the server's certificate. The default: the chain must lead to an authority of
// OpenSSL's default store (which SSL_CERT_FILE and SSL_CERT_DIR override) and name the server.
struct TlsTrust {
    // PEM certificates of the authorities to trust for this server, in place of the default store.
    std::optional<std::string> trustFile;
    // The SHA-256 digest of the DER form of the one server certificate to accept. With it the
    // pin is the trust: the chain and the names in the certificate are not judged.
    std::optional<Sha256> pin;
    TlsVersion minVersion = TlsVersion::V1_2;
    // --server-info: a certificate refused in the handshake is still shown on standard output
    // (nothing of the login goes out), so that a user can check it and pin it. No trust setting.
    bool showRefused = false;

    // Whether anything differs from the default.
    bool isSet() const { return trustFile || pin || minVersion != TlsVersion::V1_2; }
};

// Reads a fingerprint as `openssl x509 -noout -fingerprint -sha256` prints it after its "=":
// 32 bytes, each two hexadecimal digits of either case, separated by single colons, and nothing
// else. Nothing for any other text. `text` is untrusted.
std::optional<Sha256> parseFingerprint(std::string_view text);

// A digest as parseFingerprint reads it, in upper case: "AB:CD:...".
std::string fingerprintText(const Sha256& digest);

// "1.2" or "1.3"; nothing for anything else. `text` is untrusted.
std::optional<TlsVersion> parseTlsVersion(std::string_view text);

// Loads the PEM certificates of `path` into a new store of authorities; null, with a sentence in
// `error`, when the file cannot be read or holds no certificate. The caller frees the store. The
// file's content is untrusted.
X509_STORE* loadTrustFile(const std::string& path, std::string& error);

// Whether loadTrustFile would take `path`; the sentence in `error` says why not.
bool checkTrustFile(const std::string& path, std::string& error);

// The SHA-256 digest of the DER form of `certificate`.
std::optional<Sha256> certificateDigest(X509* certificate);

// The certificate the server showed in the handshake of `ssl`: once it verified, the peer's; after
// a handshake that refused it, the first of the chain the server sent. Nullptr when none came.
// Owned by `ssl`; untrusted.
X509* serverCertificate(SSL* ssl);

// What the handshake of `ssl` shows (finished, or refused for its certificate), one line each
// without line ends: the protocol and
// cipher ("TLS: TLSv1.3, cipher TLS_AES_256_GCM_SHA384"), and of the server's certificate its
// subject, issuer, expiry (notAfter, in UTC) and SHA-256 fingerprint. The names come from the
// server and are untrusted: their control characters are escaped (RFC 2253 style) here, and the
// caller shows the lines as it shows any server text.
std::vector<std::string> tlsDetailLines(SSL* ssl);

// Writes tlsDetailLines(ssl) to `stream`, each shown as server text is (shownText), with a line
// end.
void showTlsDetails(SSL* ssl, FILE* stream);
