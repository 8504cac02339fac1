#include "net/certificate.h"

#include "base/text.h"
#include "system/descriptor.h"
#include "system/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// "AB:" for every byte but the last, which has no colon: three characters a byte, less one.
constexpr size_t kFingerprintLength = 3 * kSha256Bytes - 1;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

// A name of the certificate in one line, as RFC 2253 writes it ("CN=localhost,O=Example"), but
// with UTF-8 left as it is: OpenSSL escapes the control characters and the characters RFC 2253
// reserves. The name is the server's, untrusted.
std::string nameText(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> memory(BIO_new(BIO_s_mem()));
    if (memory == nullptr || name == nullptr ||
        X509_NAME_print_ex(memory.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "(unreadable)";
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : "(empty)";
}

// notAfter as "2027-01-15 03:31:09 UTC": a certificate's times are UTC (RFC 5280, 4.1.2.5).
std::string expiryText(X509* certificate) {
    std::tm expiry{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) != 1)
        return "(unreadable)";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &expiry);
    return text;
}

} // namespace

std::optional<Sha256> parseFingerprint(std::string_view text) {
    if (text.size() != kFingerprintLength)
        return std::nullopt;
    Sha256 digest{};
    for (size_t i = 0; i < kSha256Bytes; ++i) {
        const size_t at = 3 * i;
        const int high = hexValue(text[at]);
        const int low = hexValue(text[at + 1]);
        if (high < 0 || low < 0 || (i + 1 < kSha256Bytes && text[at + 2] != ':'))
            return std::nullopt;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

std::string fingerprintText(const Sha256& digest) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kFingerprintLength);
    for (const unsigned char byte : digest) {
        if (!text.empty())
            text += ':';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::optional<TlsVersion> parseTlsVersion(std::string_view text) {
    if (text == "1.2")
        return TlsVersion::V1_2;
    if (text == "1.3")
        return TlsVersion::V1_3;
    return std::nullopt;
}

namespace {

// The most bytes a trust file may hold: Debian's whole bundle of the system's authorities is some
// 220 KB; a hundred times that is no list of authorities a user means.
constexpr off_t kMaxTrustFileBytes = 32 * 1024 * 1024;

// Opens the trust file for reading, refusing anything but a regular file of at most
// kMaxTrustFileBytes: a FIFO would hold the run in open() or read() for ever, past every time
// limit (none has started yet), and a device such as /dev/zero would never end.
std::unique_ptr<FILE, FileClose> openTrustFile(const std::string& path, std::string& error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, before the check
    // below could refuse it. It changes nothing for a regular file.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!fd.isOpen() || fstat(fd.get(), &status) != 0) {
        error = "cannot read the TLS trust file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "the TLS trust file " + path + " is not a regular file";
        return nullptr;
    }
    if (status.st_size > kMaxTrustFileBytes) {
        error = "the TLS trust file " + path + " is larger than " +
                std::to_string(kMaxTrustFileBytes) + " bytes";
        return nullptr;
    }
    std::unique_ptr<FILE, FileClose> file(fdopen(fd.get(), "r"));
    if (file == nullptr) {
        error = "cannot read the TLS trust file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    fd.release(); // the stream owns it now
    return file;
}

} // namespace

X509_STORE* loadTrustFile(const std::string& path, std::string& error) {
    const std::unique_ptr<FILE, FileClose> file = openTrustFile(path, error);
    if (file == nullptr)
        return nullptr;
    std::unique_ptr<BIO, BioFree> input(BIO_new_fp(file.get(), BIO_NOCLOSE));
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    int loaded = 0;
    while (input != nullptr && store != nullptr) {
        std::unique_ptr<X509, CertificateFree> certificate(
            PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
        if (certificate == nullptr || X509_STORE_add_cert(store.get(), certificate.get()) != 1)
            break;
        ++loaded;
    }
    ERR_clear_error(); // the end of the file reads as an error too
    if (loaded == 0) {
        error = "the TLS trust file " + path + " holds no PEM certificate";
        return nullptr;
    }
    return store.release();
}

bool checkTrustFile(const std::string& path, std::string& error) {
    X509_STORE* store = loadTrustFile(path, error);
    X509_STORE_free(store);
    return store != nullptr;
}

std::optional<Sha256> certificateDigest(X509* certificate) {
    Sha256 digest{};
    unsigned int length = 0;
    if (certificate == nullptr ||
        X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 ||
        length != kSha256Bytes)
        return std::nullopt;
    return digest;
}

X509* serverCertificate(SSL* ssl) {
    if (X509* verified = SSL_get0_peer_certificate(ssl))
        return verified;
    // A refused chain is kept, though the peer's certificate is set only once it verified.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    return chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
}

std::vector<std::string> tlsDetailLines(SSL* ssl) {
    std::vector<std::string> lines;
    lines.push_back(std::string("TLS: ") + SSL_get_version(ssl) + ", cipher " +
                    SSL_get_cipher_name(ssl));
    X509* certificate = serverCertificate(ssl);
    if (certificate == nullptr) {
        lines.emplace_back("Certificate: none");
        return lines;
    }
    lines.push_back("Certificate subject: " + nameText(X509_get_subject_name(certificate)));
    lines.push_back("Certificate issuer: " + nameText(X509_get_issuer_name(certificate)));
    lines.push_back("Certificate expires: " + expiryText(certificate));
    const auto digest = certificateDigest(certificate);
    lines.push_back("Certificate SHA-256: " +
                    (digest ? fingerprintText(*digest) : std::string("(unreadable)")));
    return lines;
}

void showTlsDetails(SSL* ssl, FILE* stream) {
    for (const std::string& line : tlsDetailLines(ssl))
        std::fprintf(stream, "%s\n", shownText(stream, line).c_str());
}
