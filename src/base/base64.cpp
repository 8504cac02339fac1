#include "base/base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace {

// base64 writes three bytes as four characters.
constexpr size_t kGroupChars = 4;
constexpr size_t kGroupBytes = 3;

} // namespace

std::string encodeBase64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, and a NUL.
    std::string text((bytes.size() + kGroupBytes - 1) / kGroupBytes * kGroupChars + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // EVP_DecodeBlock takes only whole groups of four, would skip leading blanks and reads "="
    // as zero bits anywhere; all of that is checked here so that it sees nothing but the
    // alphabet and the padding at the end.
    if (text.size() % kGroupChars != 0 ||
        text.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string_view::npos)
        return std::nullopt;
    const size_t padding = text.size() - std::min(text.find('='), text.size());
    if (padding > 2 || text.find_first_not_of('=', text.size() - padding) != std::string_view::npos)
        return std::nullopt;
    std::string bytes(text.size() / kGroupChars * kGroupBytes, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0)
        return std::nullopt;
    // It counts the bytes the padding stands for as zeros.
    bytes.resize(static_cast<size_t>(decoded) - padding);
    return bytes;
}

std::optional<std::string> decodeBase64Unpadded(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    const size_t partial = text.size() % kGroupChars;
    if (partial == 1)
        return std::nullopt;
    // Padded again as it should have been, it is standard base64: the two or three characters
    // of a last group carry one or two bytes, and the bits after them are ignored.
    std::string padded(text);
    padded.append(partial == 0 ? 0 : kGroupChars - partial, '=');
    return decodeBase64(padded);
}
