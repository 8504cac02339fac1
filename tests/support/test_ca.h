// A throwaway certificate authority for the TLS tests, made with the openssl command in a
// temporary folder that goes with the value. It issues server certificates for any names, current
// or long expired, so that a test can present exactly the certificate it needs.
#pragma once

#include <map>
#include <string>

// A server's certificate and its private key, as PEM files.
struct ServerIdentity {
    std::string certFile;
    std::string keyFile;
};

class TestCa {
  public:
    enum class Validity {
        Current, // valid from now on for a month
        Expired, // valid only in January 2020
    };

    // Makes the authority's key and self-signed certificate with `name` as its common name.
    // Throws when the openssl command fails.
    explicit TestCa(const std::string& name = "mailbroom test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The authority's certificate (PEM).
    const std::string& certFile() const { return certFile_; }

    // The environment of a run that trusts this authority and nothing else: SSL_CERT_FILE names
    // its certificate and SSL_CERT_DIR an empty folder, whatever the caller's environment holds.
    std::map<std::string, std::string> trustOnlyThis() const;

    // Issues a server certificate with the subjectAltName entries `altNames` (for example
    // "DNS:localhost,IP:127.0.0.1"); `stem` names its files, which live as long as this value.
    // Throws when the openssl command fails.
    ServerIdentity issue(const std::string& stem, const std::string& altNames,
                         Validity validity = Validity::Current) const;

  private:
    std::string dir_;
    std::string certFile_;
    std::string keyFile_;
};

// The SHA-256 fingerprint of the PEM certificate `certFile` as `openssl x509 -fingerprint
// -sha256` prints it after its "=" ("AB:CD:..."); empty when the command fails.
std::string opensslFingerprint(const std::string& certFile);
