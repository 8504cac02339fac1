// base64 through OpenSSL: the strict form that SASL challenges carry and the lenient one of RFC
// 2047 "B" words, checked against RFC 4648's vectors and a round trip over every byte.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;

TEST(Base64, EncodesAndDecodesTheVectorsOfRfc4648) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encodeBase64(bytes), text);
        EXPECT_EQ(decodeBase64(text), bytes);
        EXPECT_EQ(decodeBase64Unpadded(text), bytes);
        // A "B" word may leave the padding out.
        EXPECT_EQ(decodeBase64Unpadded(text.substr(0, text.find('='))), bytes) << text;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int code = 0; code < 256; ++code)
        bytes += static_cast<char>(code);
    for (size_t length : {size_t{254}, size_t{255}, size_t{256}}) {
        const std::string part = bytes.substr(0, length);
        const std::string text = encodeBase64(part);
        EXPECT_EQ(decodeBase64(text), part) << length;
        EXPECT_EQ(decodeBase64Unpadded(text), part) << length;
    }
}

TEST(Base64, DecodeBase64UnpaddedKeepsTheVerdictsOfEncodedWords) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"YWJj==", "abc"},            // padding after a whole group is dropped
        {"YQ===", "a"},               // and so is too much of it
        {"YR", "a"},                  // bits past the last byte are ignored, even when set
        {"====", ""},                 // nothing but padding: no bytes
        {"Y", std::nullopt},          // one character carries no byte
        {"YWJjZ", std::nullopt},      // nor does one after whole groups
        {"YQ==YQ", std::nullopt},     // padding inside
        {"a-b_", std::nullopt},       // the URL-safe alphabet is another encoding
        {" YQ", std::nullopt},        // OpenSSL would skip a leading blank; this does not
        {"YQ\r\n", std::nullopt},     // nor a line end
        {"YW\xc3\xa9", std::nullopt}, // a byte outside ASCII
        {"YQ\0"s, std::nullopt},      // a NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeBase64Unpadded(c.text), c.bytes) << testing::PrintToString(c.text);
}
