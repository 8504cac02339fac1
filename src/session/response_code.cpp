/*
 * Reads the response code out of a refusal. bracketedCode checks the line's shape and hands back
 * the text inside the brackets. responseCodeOf matches that text, ignoring case, against the known
 * codes and their deeper levels. codeName and explanationOf turn the result into text for the
 * user. A malformed or unknown code comes out as None throughout.
 */
#include "session/response_code.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace {

// A character of a response code level (RFC 2449, section 8: rchar): printable ASCII other than
// "/" and "]".
bool isCodeCharacter(char c) {
    return c >= 0x21 && c <= 0x7e && c != '/' && c != ']';
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Each byte goes through unsigned char before toupper, which takes no negative value other
    // than EOF.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether `code` (the text between the brackets) is `known` or one of its deeper levels.
bool isOrUnder(std::string_view code, std::string_view known) {
    // "SYS/TEMP/DISK" is under "SYS/TEMP", but "SYS/TEMPX" is not: the known name must end the
    // code or be followed by '/'.
    return code.size() >= known.size() && equalIgnoringCase(code.substr(0, known.size()), known) &&
           (code.size() == known.size() || code[known.size()] == '/');
}

// The text between the brackets when `reply` holds a well-formed code, else empty.
std::string_view bracketedCode(std::string_view reply) {
    constexpr std::string_view kNegative = "-ERR [";
    if (reply.substr(0, kNegative.size()) != kNegative)
        return {};
    // Only the first kMaxResponseCode bytes after "[" are searched for "]", so a bracket that runs
    // on longer is read as no code.
    const std::string_view rest =
        reply.substr(kNegative.size(), std::min(reply.size() - kNegative.size(), kMaxResponseCode));
    const size_t close = rest.find(']');
    if (close == std::string_view::npos)
        return {};
    const std::string_view code = rest.substr(0, close);
    bool levelStarts = true; // every level holds at least one character
    // levelStarts is true at the code's start and after each '/'. An empty level ("[/X]",
    // "[A//B]") or a trailing '/' ("[A/]") therefore gives no code, and so does an empty code
    // "[]", which fails the check after the loop.
    for (const char c : code) {
        if (c == '/' && levelStarts)
            return {};
        if (c != '/' && !isCodeCharacter(c))
            return {};
        levelStarts = c == '/';
    }
    if (levelStarts)
        return {};
    // "-ERR [IN-USE]x" is refused here, while "-ERR [IN-USE]" at the line's end passes.
    const std::string_view after = reply.substr(kNegative.size() + close + 1);
    if (!after.empty() && after[0] != ' ' && after[0] != '\r' && after[0] != '\n')
        return {};
    return code;
}

} // namespace

ResponseCode responseCodeOf(std::string_view reply) {
    const std::string_view code = bracketedCode(reply);
    if (code.empty())
        return ResponseCode::None;
    // SYS alone, or a SYS level other than TEMP and PERM, says nothing this program acts on.
    constexpr std::array<std::pair<std::string_view, ResponseCode>, 5> kKnown = {{
        {"IN-USE", ResponseCode::InUse},
        {"LOGIN-DELAY", ResponseCode::LoginDelay},
        {"SYS/TEMP", ResponseCode::SysTemp},
        {"SYS/PERM", ResponseCode::SysPerm},
        {"AUTH", ResponseCode::Auth},
    }};
    // The first entry the code is or is under wins; no known name lies under another, so the order
    // of the table does not change the result.
    for (const auto& [name, value] : kKnown)
        if (isOrUnder(code, name))
            return value;
    return ResponseCode::None;
}

bool saysTryLater(ResponseCode code) {
    return code == ResponseCode::InUse || code == ResponseCode::LoginDelay ||
           code == ResponseCode::SysTemp;
}

std::string_view codeName(ResponseCode code) {
    // None falls out of the switch to an empty view.
    switch (code) {
    case ResponseCode::InUse:
        return "IN-USE";
    case ResponseCode::LoginDelay:
        return "LOGIN-DELAY";
    case ResponseCode::SysTemp:
        return "SYS/TEMP";
    case ResponseCode::SysPerm:
        return "SYS/PERM";
    case ResponseCode::Auth:
        return "AUTH";
    case ResponseCode::None:
        break;
    }
    return {};
}

std::string_view explanationOf(ResponseCode code) {
    switch (code) {
    case ResponseCode::InUse:
        return "The mailbox is in use by another session ([IN-USE]): try again later";
    case ResponseCode::LoginDelay:
        return "The server allows no new login this soon after the last one ([LOGIN-DELAY]): "
               "try again later";
    case ResponseCode::SysTemp:
        return "The server has a passing fault ([SYS/TEMP]): try again later";
    case ResponseCode::SysPerm:
        return "The server has a lasting fault ([SYS/PERM]): trying again will not help; tell "
               "its administrator";
    case ResponseCode::Auth:
        return "The server refused the credentials themselves ([AUTH]): check the user name and "
               "password";
    case ResponseCode::None:
        break;
    }
    return {};
}
