// base64 (RFC 4648, section 4), through OpenSSL's coder, for the two places that carry it: SASL
// responses and challenges (RFC 5034) and the "B" encoded words of a message's head (RFC 2047).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// `bytes` in standard base64, padded, without line ends. The caller wipes the result when the
// bytes were a secret.
std::string encodeBase64(std::string_view bytes);

// Decodes standard base64 with its padding, as a SASL challenge carries it: whole groups of four,
// nothing but the alphabet, at most two "=" and those only at the end. Returns nothing for any
// other text. `text` is untrusted.
std::optional<std::string> decodeBase64(std::string_view text);

// Decodes the base64 of an RFC 2047 "B" word, where senders leave padding out: any run of "=" at
// the end is dropped, bits past the last whole byte are ignored, and the text is refused only when
// a character is not in the alphabet ("=" inside included) or its length leaves a single character
// in the last group, which carries no byte. `text` is untrusted.
std::optional<std::string> decodeBase64Unpadded(std::string_view text);
