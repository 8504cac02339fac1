// OAuth 2.0 providers (RFC 6749): what a mailbox's settings say of the one that issues its access
// tokens, and the presets for the two big mail providers, whose published endpoints and scopes are
// built in so that a user names only the provider and their own application's client id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Who issues the tokens: a preset, or a provider whose endpoints the user gives.
enum class OAuth2Provider { Google, Microsoft, Custom };

// The Microsoft tenant of a run that names none: any work, school or personal account.
constexpr std::string_view kDefaultMicrosoftTenant = "common";

// The longest value of any OAuth 2.0 setting (a URL, a client id, scopes, a tenant): the
// providers' own run to a few hundred bytes, and the request that carries them must stay small.
constexpr size_t kMaxOAuth2SettingBytes = 2048;

// A mailbox's OAuth 2.0 settings (--oauth2 and the options after it). Every text is the user's and
// untrusted until checked by checkOAuth2Settings.
struct OAuth2Settings {
    std::optional<OAuth2Provider> provider;      // --oauth2; absent: the run has a password instead
    std::string clientId;                        // --oauth2-client-id
    std::optional<std::string> clientSecretFile; // --oauth2-client-secret-file
    std::optional<std::string> scope;            // --oauth2-scope; absent: the preset's
    std::optional<std::string> tenant;           // --oauth2-tenant (Microsoft)
    std::optional<std::string> authUrl;          // --oauth2-auth-url (custom)
    std::optional<std::string> deviceUrl;        // --oauth2-device-url (custom)
    std::optional<std::string> tokenUrl;         // --oauth2-token-url (custom)

    bool isSet() const { return provider.has_value(); }
};

// The endpoints and scope a provider's tokens are asked for at, with the settings laid over the
// preset. An empty deviceUrl: the provider has no device flow, and the login is the authorization
// code grant with PKCE.
struct OAuth2Endpoints {
    std::string authUrl;
    std::string deviceUrl;
    std::string tokenUrl;
    std::string scope;
    // Google hands out a refresh token only to a request that asks for offline access and a
    // fresh consent; other providers take offline_access as a scope instead.
    bool asksOffline = false;
};

// --oauth2's words: "google", "microsoft", "custom". `text` is untrusted.
std::optional<OAuth2Provider> parseOAuth2Provider(std::string_view text);
const char* oauth2ProviderWord(OAuth2Provider provider);

// Checks settings that go together: a provider needs a client id; custom needs a token URL and an
// authorization or device URL, and the presets take none of the three; a tenant only for
// Microsoft, made of letters, digits, '.' and '-'; every URL https:// (no other scheme ever
// carries a token here); no value past kMaxOAuth2SettingBytes or with a control byte. An empty
// string when they are fine, else why not, naming the settings as `prefix` ("--oauth2-" on the
// command line, "oauth2-" in the accounts file) begins them.
std::string checkOAuth2Settings(const OAuth2Settings& settings, std::string_view prefix);

// The endpoints of checked settings that name a provider.
OAuth2Endpoints oauth2Endpoints(const OAuth2Settings& settings);

// The provider as messages name it: "google", "microsoft", or the host of a custom token URL.
std::string oauth2ProviderName(const OAuth2Settings& settings);

// The host of an https:// URL ("login.example" of "https://login.example:8443/token"); empty
// when the text is no such URL. `url` is untrusted.
std::string_view httpsHost(std::string_view url);
