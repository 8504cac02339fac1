// The TLS settings as a user writes them: fingerprints for --tls-fingerprint, versions for
// --tls-min-version.
#include "net/certificate.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// A fingerprint as openssl prints it: 32 bytes, 00 to 1F here.
std::string sequenceFingerprint() {
    std::string text;
    for (int i = 0; i < 32; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", i);
        text += (i == 0 ? "" : ":") + std::string(byte);
    }
    return text;
}

} // namespace

TEST(Fingerprint, ReadsWhatOpensslPrintsInEitherCase) {
    const std::string upper = sequenceFingerprint();
    const auto digest = parseFingerprint(upper);
    ASSERT_TRUE(digest);
    for (size_t i = 0; i < kSha256Bytes; ++i)
        EXPECT_EQ((*digest)[i], i);
    EXPECT_EQ(fingerprintText(*digest), upper);

    std::string lower = "AB:CD:EF" + upper.substr(8);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto fromLower = parseFingerprint(lower);
    ASSERT_TRUE(fromLower);
    EXPECT_EQ((*fromLower)[0], 0xAB);
    EXPECT_EQ((*fromLower)[2], 0xEF);
    EXPECT_EQ(fingerprintText(*fromLower), "AB:CD:EF" + upper.substr(8)); // printed in upper case
}

TEST(Fingerprint, RefusesEverythingElse) {
    const std::string good = sequenceFingerprint();
    const std::string cases[] = {
        "",                                        // nothing at all
        good.substr(0, good.size() - 3),           // 31 bytes
        good + ":20",                              // 33 bytes
        good.substr(0, good.size() - 1),           // the last byte cut to one digit
        "SHA256 Fingerprint=" + good,              // openssl's whole line, not only the value
        good + "\n",                               // a line end pasted along
        " " + good,                                // a blank before it
        std::string(good).replace(2, 1, "-"),      // another separator
        std::string(good).replace(2, 1, " "),      // blanks between the bytes
        std::string(good).erase(2, 1).append("0"), // a missing separator, same length
        std::string(good).replace(0, 1, "G"),      // not a hexadecimal digit
        std::string(good).replace(0, 2, "+1"),     // a sign, which a number parser would take
        std::string(64, 'A'),                      // the hexadecimal digits without colons
        std::string(good).replace(good.size() - 2, 2, "0\0", 2), // a NUL inside
        good + ":",                                              // a trailing colon
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseFingerprint(text));
    }
}

TEST(TlsVersion, TakesOneTwoAndOneThreeOnly) {
    EXPECT_EQ(parseTlsVersion("1.2"), TlsVersion::V1_2);
    EXPECT_EQ(parseTlsVersion("1.3"), TlsVersion::V1_3);
    // Older versions are never spoken (RFC 8314, RFC 8996); nothing else is a version.
    for (const char* text : {"", "1.1", "1.0", "1", "1.30", "1.3 ", "tls1.3", "TLSv1.3", "2"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseTlsVersion(text));
    }
}

TEST(TrustFile, RefusesAFileThatCannotBeReadOrHoldsNoCertificate) {
    std::string error;
    EXPECT_FALSE(checkTrustFile("/nonexistent/ca.pem", error));
    EXPECT_EQ(error,
              "cannot read the TLS trust file /nonexistent/ca.pem: No such file or directory");
    ScratchDir scratch("trust-file");
    const std::string empty = scratch.write("empty.pem", "");
    EXPECT_FALSE(checkTrustFile(empty, error));
    EXPECT_EQ(error, "the TLS trust file " + empty + " holds no PEM certificate");
    // Only a regular file: a device or a FIFO would never end, or never begin.
    EXPECT_FALSE(checkTrustFile("/dev/null", error));
    EXPECT_EQ(error, "the TLS trust file /dev/null is not a regular file");
}
