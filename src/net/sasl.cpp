#include "net/sasl.h"

#include "base/base64.h"
#include "base/text.h"
#include "system/secret.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

namespace {

struct Named {
    std::string_view option;
    SaslMechanism mechanism;
    const char* name;
};
constexpr Named kMechanisms[] = {
    {"user", SaslMechanism::User, "USER"},
    {"plain", SaslMechanism::Plain, "PLAIN"},
    {"xoauth2", SaslMechanism::XOAuth2, "XOAUTH2"},
    {"oauthbearer", SaslMechanism::OAuthBearer, "OAUTHBEARER"},
};

// The authorization identity of a GS2 header (RFC 5801, section 4): "," and "=" would end it or
// start an escape, so they are written "=2C" and "=3D".
std::string gs2Name(std::string_view user) {
    std::string escaped;
    for (const char c : user) {
        if (c == ',')
            escaped += "=2C";
        else if (c == '=')
            escaped += "=3D";
        else
            escaped += c;
    }
    return escaped;
}

bool isStatusCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

} // namespace

std::optional<SaslMechanism> parseSaslMechanism(std::string_view text) {
    for (const Named& named : kMechanisms)
        if (equalsIgnoringCase(text, named.option))
            return named.mechanism;
    return std::nullopt;
}

const char* saslMechanismName(SaslMechanism mechanism) {
    for (const Named& named : kMechanisms)
        if (named.mechanism == mechanism)
            return named.name;
    return "USER";
}

std::string saslInitialResponse(SaslMechanism mechanism, std::string_view user,
                                std::string_view secret) {
    // The unencoded response, wiped on every path.
    Secret raw;
    const auto append = [&raw](std::initializer_list<std::string_view> pieces) {
        for (const std::string_view piece : pieces)
            raw.append(piece);
    };
    switch (mechanism) {
    case SaslMechanism::Plain: // no authorization identity: act as the user logged in
        append({std::string_view("\0", 1), user, std::string_view("\0", 1), secret});
        break;
    case SaslMechanism::XOAuth2:
        append({"user=", user, "\1auth=Bearer ", secret, "\1\1"});
        break;
    case SaslMechanism::OAuthBearer:
        append({"n,a=", gs2Name(user), ",\1auth=Bearer ", secret, "\1\1"});
        break;
    case SaslMechanism::User:
        return {};
    }
    return encodeBase64(raw.view());
}

std::string_view saslErrorAnswer(SaslMechanism mechanism) {
    switch (mechanism) {
    case SaslMechanism::OAuthBearer:
        return "AQ=="; // a single %x01
    case SaslMechanism::XOAuth2:
        return "";
    case SaslMechanism::Plain:
    case SaslMechanism::User:
        break;
    }
    return "*";
}

// A bounded scan instead of a JSON parser: the one member we show is a short word in a small
// object, no JSON library is among the program's dependencies, and a value that is not a plain
// word (escapes, nesting) is simply not shown. Anything the scan cannot place gives nothing.
std::optional<std::string> challengeStatus(std::string_view json) {
    constexpr std::string_view kKey = "\"status\"";
    const size_t key = json.find(kKey);
    if (key == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = json.substr(key + kKey.size());
    const auto skipBlanks = [&rest] {
        while (!rest.empty() && std::strchr(" \t\r\n", rest[0]) != nullptr && rest[0] != '\0')
            rest.remove_prefix(1);
    };
    skipBlanks();
    if (rest.empty() || rest[0] != ':')
        return std::nullopt;
    rest.remove_prefix(1);
    skipBlanks();
    const bool quoted = !rest.empty() && rest[0] == '"';
    if (quoted)
        rest.remove_prefix(1);
    const size_t length =
        std::find_if_not(rest.begin(), rest.end(), isStatusCharacter) - rest.begin();
    if (length == 0 || length > kMaxChallengeStatus)
        return std::nullopt;
    const std::string_view after = rest.substr(length);
    if (quoted ? (after.empty() || after[0] != '"')
               : (!after.empty() && std::strchr(" \t\r\n,}", after[0]) == nullptr))
        return std::nullopt;
    return std::string(rest.substr(0, length));
}
