/*
 * Parses what a token endpoint or a device authorization endpoint sends back into TokenReply or
 * DeviceAuthorization, refusing any field whose bytes fall outside its grammar before it is copied
 * out. Each body goes through parseObject into a Json whose objects, arrays and strings all
 * allocate through WipingAllocator, so the parser's storage is zeroed as it is freed. stringMember
 * and secondsMember pull typed members from that Json and give nothing on a wrong type. Tokens are
 * then copied into Secret, and shown texts into std::string only after isVisible has passed them.
 * Non-200 replies are read through readError as OAuth 2.0 error objects.
 */
#include "oauth2/oauth2_reply.h"

#include "base/numbers.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <string.h>
#include <vector>

namespace {

// An allocator whose storage is overwritten before it is given back, so that the parsed tokens,
// the parser's own buffers and every copy the JSON library makes are wiped as they go.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    // Lets a container rebind the allocator to its own element type, as std::map does for its tree
    // nodes; the allocator holds no state, so there is nothing to copy.
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* pointer, size_t count) noexcept {
        // Zeroes all count elements before handing them back; explicit_bzero is not dropped by the
        // optimiser the way a plain store to dying memory can be.
        explicit_bzero(static_cast<void*>(pointer), count * sizeof(T));
        std::allocator<T>().deallocate(pointer, count);
    }
    // All instances share std::allocator underneath, so any one may free what another allocated.
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
// The transparent std::less<> lets a lookup compare a key such as a const char* directly, without
// building a key string first.
template <class Key, class Value, class Less = std::less<>,
          class Allocator = WipingAllocator<std::pair<const Key, Value>>>
using WipedMap = std::map<Key, Value, Less, Allocator>;
template <class Value, class Allocator = WipingAllocator<Value>>
using WipedVector = std::vector<Value, Allocator>;

using Json = nlohmann::basic_json<WipedMap, WipedVector, WipedString, bool, int64_t, uint64_t,
                                  double, WipingAllocator>;

// The provider's whole body as one JSON object; nothing else is a reply of OAuth 2.0.
bool parseObject(const Secret& body, Json& json) {
    // With no callback and exceptions off, malformed input yields a discarded value instead of
    // throwing, and is_object rejects it along with top-level arrays, strings and numbers.
    json = Json::parse(body.data(), body.data() + body.size(), nullptr, false);
    return json.is_object();
}

// A string member, or nothing when it is missing or no string.
const WipedString* stringMember(const Json& json, const char* name) {
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string())
        return nullptr;
    // The pointer points into json and is valid only while that object is neither changed nor
    // destroyed.
    return &found->template get_ref<const WipedString&>();
}

std::string_view view(const WipedString& text) {
    return {text.data(), text.size()};
}

// True for 1 to most bytes, all from 0x20 to 0x7e: a space passes, a tab, a line feed or any byte
// above 0x7e fails, and so does an empty text.
bool isVisible(std::string_view text, size_t most) {
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// A number of seconds, written as a JSON number or (as some providers do) a string of digits,
// clamped to a day; nothing when it is neither.
std::optional<long> secondsMember(const Json& json, const char* name) {
    const auto found = json.find(name);
    if (found == json.end())
        return std::nullopt;
    // A negative number gives nothing; others are capped at a day, so 3600 stays 3600 and 172800
    // becomes 86400. A fractional JSON number is neither branch and gives nothing.
    if (found->is_number_integer()) {
        const int64_t value = found->template get<int64_t>();
        return value < 0 ? std::nullopt
                         : std::optional<long>(std::min<int64_t>(value, kMaxTokenLifetimeSeconds));
    }
    // A string is parsed by parseStrictNumber in 0 to LONG_MAX and capped the same way, so "3600"
    // gives 3600.
    if (const WipedString* text = stringMember(json, name)) {
        const auto value = parseStrictNumber(view(*text), 0, LONG_MAX);
        if (value)
            return std::min(*value, kMaxTokenLifetimeSeconds);
    }
    return std::nullopt;
}

// An OAuth 2.0 error object's code and description, when the body is one. The error code's
// grammar (RFC 6749, section 5.2) is visible ASCII without '"' and '\'.
bool readError(const Json& json, std::string& error, std::string& description) {
    const WipedString* code = stringMember(json, "error");
    if (code == nullptr || !isVisible(view(*code), kMaxShownProviderText) ||
        view(*code).find_first_of("\"\\") != std::string_view::npos)
        return false;
    error = view(*code);
    // A description that is missing or not plain visible text is left out; the error code alone
    // still counts as an error object.
    if (const WipedString* text = stringMember(json, "error_description");
        text != nullptr && isVisible(view(*text), kMaxShownProviderText))
        description = view(*text);
    return true;
}

// What a body that is no JSON object looks like, for the message: HTML, or just not JSON.
std::string notJson(const Secret& body) {
    const std::string_view text = body.view();
    // Leading whitespace is skipped, so a body starting "  <html>" is still named an HTML page.
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && text[start] == '<')
        return "an HTML page, not JSON";
    return body.empty() ? "an empty body, not JSON" : "no JSON object";
}

} // namespace

bool isB64Token(std::string_view token) {
    // Trailing '=' are padding: for "abc==" the last non-'=' is at 2, so padding is 2 and the body
    // is "abc". For "==" find_last_not_of gives npos, npos + 1 wraps to 0, the whole text is
    // padding and the empty body fails.
    const size_t padding = token.size() - std::min(token.size(), token.find_last_not_of('=') + 1);
    const std::string_view body = token.substr(0, token.size() - padding);
    // The length limit counts the padding too.
    return !body.empty() && token.size() <= kMaxTokenBytes &&
           std::all_of(body.begin(), body.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
                      c == '_' || c == '~' || c == '+' || c == '/';
           });
}

bool isVisibleToken(std::string_view token) {
    return isVisible(token, kMaxTokenBytes);
}

TokenReply readTokenReply(long status, const Secret& body) {
    TokenReply reply;
    Json json;
    // Parsing comes first, so even a 400 that is not a JSON object is Unusable rather than an
    // Error.
    if (!parseObject(body, json)) {
        reply.problem = "HTTP status " + std::to_string(status) + " with " + notJson(body);
        return reply;
    }
    if (status != 200) {
        // Only 400 and 401 may carry an OAuth 2.0 error here; a 500 with a well-formed error
        // object is still Unusable.
        if ((status == 400 || status == 401) && readError(json, reply.error, reply.description))
            reply.kind = TokenReply::Kind::Error;
        else
            reply.problem = "HTTP status " + std::to_string(status) + " without an OAuth 2.0 error";
        return reply;
    }
    const WipedString* access = stringMember(json, "access_token");
    const WipedString* type = stringMember(json, "token_type");
    const WipedString* refresh = stringMember(json, "refresh_token");
    // The checks run access, then type, then refresh, and the first to fail sets the problem and
    // returns.
    if (access == nullptr || !isB64Token(view(*access))) {
        reply.problem = access == nullptr ? "no access token"
                                          : "an access token with bytes outside its grammar";
        return reply;
    }
    if (type == nullptr || !equalsIgnoringCase(view(*type), "bearer")) {
        reply.problem = "a token that is not a bearer token";
        return reply;
    }
    if (refresh != nullptr && !isVisibleToken(view(*refresh))) {
        reply.problem = "a refresh token with bytes outside its grammar";
        return reply;
    }
    reply.access.assign(view(*access));
    if (refresh != nullptr)
        reply.refresh.assign(view(*refresh));
    // A missing or unreadable expires_in becomes 0, which TokenReply reads as not said.
    reply.expiresIn = secondsMember(json, "expires_in").value_or(0);
    reply.kind = TokenReply::Kind::Granted;
    return reply;
}

bool readDeviceReply(long status, const Secret& body, DeviceAuthorization& out,
                     std::string& problem) {
    Json json;
    if (!parseObject(body, json)) {
        problem = "HTTP status " + std::to_string(status) + " with " + notJson(body);
        return false;
    }
    if (status != 200) {
        std::string error, description;
        // An error object becomes, for example, "invalid_client (unknown client)", or just the
        // code when no usable description came with it.
        problem = readError(json, error, description)
                      ? error + (description.empty() ? "" : " (" + description + ")")
                      : "HTTP status " + std::to_string(status) + " without an OAuth 2.0 error";
        return false;
    }
    const WipedString* device = stringMember(json, "device_code");
    const WipedString* user = stringMember(json, "user_code");
    // Google names it verification_url.
    const WipedString* uri = stringMember(json, "verification_uri");
    // verification_uri wins when both names are present.
    if (uri == nullptr)
        uri = stringMember(json, "verification_url");
    const WipedString* complete = stringMember(json, "verification_uri_complete");
    const auto expires = secondsMember(json, "expires_in");
    const auto isLink = [](const WipedString* link) {
        return link != nullptr && isVisible(view(*link), kMaxShownProviderText) &&
               view(*link).find(' ') == std::string_view::npos &&
               startsWithIgnoringCase(view(*link), "https://");
    };
    // A lifetime of 0 is refused here, so expiresIn ends between 1 and a day.
    if (device == nullptr || !isVisibleToken(view(*device)) || user == nullptr ||
        !isVisible(view(*user), kMaxShownProviderText) || !isLink(uri) || !expires ||
        *expires == 0 || (complete != nullptr && !isLink(complete))) {
        problem = "no device code, user code, https:// verification URI and lifetime of plain "
                  "visible text";
        return false;
    }
    out.deviceCode.assign(view(*device));
    out.userCode = view(*user);
    out.verificationUri = view(*uri);
    if (complete != nullptr)
        out.verificationUriComplete = view(*complete);
    out.expiresIn = *expires;
    // A missing or unreadable interval keeps the default of 5; a value read here is only capped at
    // a day, and 0 is taken as it stands.
    if (const auto interval = secondsMember(json, "interval"))
        out.interval = *interval;
    return true;
}
