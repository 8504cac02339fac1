/*
 * Reads and checks a mailbox's OAuth 2.0 settings and turns them into the endpoints that tokens
 * are asked for at. checkOAuth2Settings comes first and rejects settings that do not fit together,
 * using httpsHost, hasControlByte and isTenant on the user's text. oauth2Endpoints then lays the
 * given scope and URLs over a preset. oauth2ProviderName names the provider in messages, by its
 * word or by the host of a custom token URL. Nothing here holds state.
 */
#include "job/oauth2_provider.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace {

// Google's published endpoints (its "desktop app" flow: no device flow, since Google's device
// flow refuses Gmail's scope) and the scope of IMAP, POP and SMTP.
constexpr std::string_view kGoogleAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGoogleScope = "https://mail.google.com/";

// Microsoft identity platform v2.0: each endpoint under the tenant. POP3 access, and
// offline_access for the refresh token.
constexpr std::string_view kMicrosoftBase = "https://login.microsoftonline.com/";
constexpr std::string_view kMicrosoftScope =
    "https://outlook.office.com/POP.AccessAsUser.All offline_access";

// Bytes below 0x20 and DEL count as control bytes. Bytes of 0x80 and above pass, so UTF-8 text is
// kept.
bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// The cast to unsigned char keeps std::isalnum defined for bytes above 0x7f. An empty text is no
// tenant.
bool isTenant(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
    });
}

} // namespace

std::optional<OAuth2Provider> parseOAuth2Provider(std::string_view text) {
    if (text == "google")
        return OAuth2Provider::Google;
    if (text == "microsoft")
        return OAuth2Provider::Microsoft;
    if (text == "custom")
        return OAuth2Provider::Custom;
    return std::nullopt;
}

const char* oauth2ProviderWord(OAuth2Provider provider) {
    switch (provider) {
    case OAuth2Provider::Google:
        return "google";
    case OAuth2Provider::Microsoft:
        return "microsoft";
    case OAuth2Provider::Custom:
        return "custom";
    }
    return "custom";
}

std::string_view httpsHost(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!startsWithIgnoringCase(url, kScheme))
        return {};
    std::string_view rest = url.substr(kScheme.size());
    // Only the authority is kept, up to the first path, query or fragment character.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) // no user information: it would hide the host
        return {};
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string checkOAuth2Settings(const OAuth2Settings& settings, std::string_view prefix) {
    // Without a provider the run uses a password, and none of these settings matter.
    if (!settings.provider)
        return {};
    const std::string p(prefix);
    const OAuth2Provider provider = *settings.provider;
    // The prefix less its last character names the option itself: with "--oauth2-" the message
    // begins "--oauth2 needs --oauth2-client-id".
    if (settings.clientId.empty())
        return p.substr(0, p.size() - 1) + " needs " + p + "client-id: the id of the application " +
               "registered with the provider";
    // The client id is a plain string rather than an optional, so nullptr stands for it in this
    // table. An absent optional is read as empty text and passes the length and control-byte
    // check.
    const std::pair<const char*, const std::optional<std::string>*> values[] = {
        {"client-id", nullptr},
        {"scope", &settings.scope},
        {"tenant", &settings.tenant},
        {"auth-url", &settings.authUrl},
        {"device-url", &settings.deviceUrl},
        {"token-url", &settings.tokenUrl}};
    for (const auto& [name, value] : values) {
        const std::string_view text = value == nullptr ? std::string_view(settings.clientId)
                                      : *value         ? std::string_view(**value)
                                                       : std::string_view{};
        if (text.size() > kMaxOAuth2SettingBytes || hasControlByte(text))
            return p + name + " needs at most " + std::to_string(kMaxOAuth2SettingBytes) +
                   " bytes and no control characters";
    }
    const bool custom = provider == OAuth2Provider::Custom;
    // The checks run in order and the first one that fails is the message. A URL given to a preset
    // is refused before its scheme is looked at.
    for (const auto* url : {&settings.authUrl, &settings.deviceUrl, &settings.tokenUrl}) {
        if (!*url)
            continue;
        if (!custom)
            return p + "auth-url, " + p + "device-url and " + p + "token-url are for " +
                   p.substr(0, p.size() - 1) + " custom: the presets know their endpoints";
        if (httpsHost(**url).empty())
            return p + "auth-url, " + p + "device-url and " + p + "token-url need https:// URLs";
    }
    // A custom provider needs a token URL, and also an authorization URL or a device URL, one for
    // each login flow.
    if (custom && (!settings.tokenUrl || (!settings.authUrl && !settings.deviceUrl)))
        return p.substr(0, p.size() - 1) + " custom needs " + p + "token-url and " + p +
               "device-url or " + p + "auth-url";
    if (settings.tenant && (provider != OAuth2Provider::Microsoft || !isTenant(*settings.tenant)))
        return p + "tenant is for microsoft: common, organizations, consumers, or a directory's "
                   "name or id";
    return {};
}

OAuth2Endpoints oauth2Endpoints(const OAuth2Settings& settings) {
    OAuth2Endpoints endpoints;
    // Unchecked settings without a provider fall back to Custom and get whatever URLs were given,
    // or empty strings.
    switch (settings.provider.value_or(OAuth2Provider::Custom)) {
    case OAuth2Provider::Google:
        endpoints.authUrl = kGoogleAuthUrl;
        endpoints.tokenUrl = kGoogleTokenUrl;
        endpoints.scope = kGoogleScope;
        endpoints.asksOffline = true;
        break;
    case OAuth2Provider::Microsoft: {
        const std::string base = std::string(kMicrosoftBase) +
                                 settings.tenant.value_or(std::string(kDefaultMicrosoftTenant)) +
                                 "/oauth2/v2.0/";
        endpoints.authUrl = base + "authorize";
        endpoints.deviceUrl = base + "devicecode";
        endpoints.tokenUrl = base + "token";
        endpoints.scope = kMicrosoftScope;
        break;
    }
    case OAuth2Provider::Custom:
        endpoints.authUrl = settings.authUrl.value_or("");
        endpoints.deviceUrl = settings.deviceUrl.value_or("");
        endpoints.tokenUrl = settings.tokenUrl.value_or("");
        break;
    }
    // A given scope replaces the preset's for every provider. A custom provider without one keeps
    // an empty scope.
    if (settings.scope)
        endpoints.scope = *settings.scope;
    return endpoints;
}

std::string oauth2ProviderName(const OAuth2Settings& settings) {
    const OAuth2Provider provider = settings.provider.value_or(OAuth2Provider::Custom);
    if (provider != OAuth2Provider::Custom)
        return oauth2ProviderWord(provider);
    return std::string(httpsHost(settings.tokenUrl.value_or("")));
}
