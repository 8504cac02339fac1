/*
 * Runs the token-endpoint exchanges of OAuth 2.0: makeOAuth2Context gathers what each exchange
 * needs, postProviderForm sends a form and sorts transport failures and unwanted statuses into
 * OAuth2End values, and postTokenRequest adds the client's credentials and reads the token reply.
 * oauth2AccessToken sits on top, reading the token file and either returning the cached access
 * token or running the refresh grant through postTokenRequest and writing the result back.
 */
#include "oauth2/oauth2_exchange.h"

#include "net/https_post.h"
#include "oauth2/token_store.h"
#include "system/password.h"

OAuth2End makeOAuth2Context(const OAuth2Settings& settings, const std::string& user,
                            int exchangeSeconds, const Deadline& until, OAuth2Context& context,
                            std::string& message) {
    context.settings = settings;
    context.endpoints = oauth2Endpoints(settings);
    context.user = user;
    context.provider = oauth2ProviderName(settings);
    context.exchangeSeconds = exchangeSeconds;
    context.until = until;
    if (settings.clientSecretFile &&
        !readPasswordFile(*settings.clientSecretFile, context.clientSecret, message)) {
        // The file is read as a password file is, and named for what it holds.
        constexpr std::string_view kPasswordFile = "the password file";
        // Only the first mention is renamed; a message that does not contain it stays as
        // readPasswordFile wrote it.
        if (const size_t at = message.find(kPasswordFile); at != std::string::npos)
            message.replace(at, kPasswordFile.size(), "the client secret file");
        return OAuth2End::Usage;
    }
    return OAuth2End::Ok;
}

OAuth2End postProviderForm(const OAuth2Context& context, const std::string& url, const Secret& form,
                           HttpsReply& http, std::string& message) {
    const std::string& provider = context.provider;
    http = httpsPost(url, form, context.exchangeSeconds, context.until);
    switch (http.end) {
    case HttpsEnd::Replied:
        break;
    case HttpsEnd::Unreachable:
        message = provider + " cannot be reached (" + http.why + "): try again later";
        return OAuth2End::Unreachable;
    case HttpsEnd::Untrusted:
        message = provider + "'s certificate is not trusted (" + http.why + ")";
        return OAuth2End::Untrusted;
    // An oversized answer is treated like no answer: Unreachable, so a later run may try again.
    case HttpsEnd::TooLarge:
        message = provider + " answered with more than " + std::to_string(kMaxHttpsReplyBytes) +
                  " bytes, no token reply: try again later";
        return OAuth2End::Unreachable;
    }
    if (http.status >= 300 && http.status < 400) {
        message = provider + " answered with a redirect (HTTP status " +
                  std::to_string(http.status) +
                  "), which is not followed from a token endpoint: try again later";
        return OAuth2End::Unreachable;
    }
    if (http.status >= 500) {
        message =
            provider + " answered HTTP status " + std::to_string(http.status) + ": try again later";
        return OAuth2End::Unreachable;
    }
    // Statuses from 400 to 499 fall through as Ok: a token endpoint sends its OAuth errors in such
    // replies, and readTokenReply reads them from the body.
    return OAuth2End::Ok;
}

std::string providerError(const TokenReply& reply) {
    return reply.error + (reply.description.empty() ? "" : " (" + reply.description + ")");
}

OAuth2End postTokenRequest(const OAuth2Context& context, const std::string& url, Secret form,
                           TokenReply& reply, std::string& message) {
    appendFormField(form, "client_id", context.settings.clientId);
    if (!context.clientSecret.empty())
        appendFormField(form, "client_secret", context.clientSecret.view());
    HttpsReply http;
    const OAuth2End end = postProviderForm(context, url, form, http, message);
    // The form holds the client secret and the grant's credentials, so it is wiped as soon as it
    // has been sent, before the reply is judged; the body, which may hold tokens, likewise right
    // after reading.
    form.clear();
    if (end != OAuth2End::Ok)
        return end;
    const std::string& provider = context.provider;
    reply = readTokenReply(http.status, http.body);
    http.body.clear();
    switch (reply.kind) {
    case TokenReply::Kind::Granted:
        return OAuth2End::Ok;
    case TokenReply::Kind::Error:
        message =
            provider + " refused the request for " + context.user + ": " + providerError(reply);
        return OAuth2End::Refused;
    // An unreadable reply falls out of the switch to the message below and ends as Unreachable.
    case TokenReply::Kind::Unusable:
        break;
    }
    message = provider + " gave no usable token reply (" + reply.problem + "): try again later";
    return OAuth2End::Unreachable;
}

OAuth2End oauth2AccessToken(const OAuth2Context& context, const std::string& dir,
                            const std::string& path, const std::string& login, std::time_t now,
                            Secret& access, std::string& message) {
    StoredTokens tokens;
    switch (readTokenFile(path, tokens, message)) {
    case TokenFileRead::Ok:
        break;
    case TokenFileRead::Missing:
        message = "no authorization for " + context.user + " at " + context.provider +
                  " is kept in " + dir + ": run mailbroom " + login + " first";
        return OAuth2End::Ended;
    case TokenFileRead::Failed:
        return OAuth2End::Usage;
    }
    // For example, with kAccessTokenMarginSeconds at 60 and now at 1000, a token expiring at 1100
    // is reused (1060 < 1100) and one expiring at 1050 is refreshed; an empty cached token is
    // always refreshed.
    if (!tokens.access.empty() && now + kAccessTokenMarginSeconds < tokens.accessExpires) {
        access = std::move(tokens.access);
        return OAuth2End::Ok;
    }
    Secret form;
    appendFormField(form, "grant_type", "refresh_token");
    appendFormField(form, "refresh_token", tokens.refresh.view());
    // The same scope again (RFC 6749, section 6): Microsoft picks the token's resource from it.
    if (!context.endpoints.scope.empty())
        appendFormField(form, "scope", context.endpoints.scope);
    TokenReply reply;
    const OAuth2End end =
        postTokenRequest(context, context.endpoints.tokenUrl, std::move(form), reply, message);
    // Only invalid_grant means the stored refresh token is dead; other refusals keep
    // postTokenRequest's message and end as Refused.
    if (end == OAuth2End::Refused && reply.error == "invalid_grant") {
        message = "the authorization for " + context.user + " at " + context.provider +
                  " has ended: run mailbroom " + login + " again";
        return OAuth2End::Ended;
    }
    if (end != OAuth2End::Ok)
        return end;
    // A provider that rotates its refresh tokens sends the new one; the old one may already be
    // dead, so the new one must be on disk before it is relied on.
    if (!reply.refresh.empty())
        tokens.refresh = std::move(reply.refresh);
    // Copied before reply.access is moved out below; with expiresIn 3600 and now 1000 the file
    // records 4600.
    tokens.access.assign(reply.access.view());
    tokens.accessExpires = now + reply.expiresIn;
    // A failed write still returns Ok with the access token, leaving a non-empty message as a
    // warning; on success the message is cleared, so an empty one means nothing to report.
    if (!writeTokenFile(dir, path, tokens, message)) {
        message += " (the new tokens are lost: a later run may need --oauth2-login again)";
        access = std::move(reply.access);
        return OAuth2End::Ok;
    }
    message.clear();
    access = std::move(reply.access);
    return OAuth2End::Ok;
}
