// The STAT count on arbitrary bytes, checked against sscanf wherever sscanf is defined (its
// behaviour on a number out of range is not); and the response code of the same bytes as a
// refusal, which must stay within its bound and not depend on case.
#include "session/pop3.h"
#include "session/response_code.h"

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A code is only read from "-ERR [" and a "]" within kMaxResponseCode bytes after it; the text
// in upper case (leaving "-ERR" alone) has the same code.
void checkResponseCode(std::string_view text) {
    const ResponseCode code = responseCodeOf(text);
    if (code == ResponseCode::None)
        return;
    if (!text.starts_with("-ERR [") ||
        text.substr(6, kMaxResponseCode).find(']') == std::string_view::npos)
        std::abort();
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (responseCodeOf(upper) != code)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const char* text = reply.c_str(); // what the session sees: up to the first NUL
    const long count = parseStatCount(text);
    checkResponseCode(text);

    if (std::strncmp(text, "+OK", 3) == 0) {
        errno = 0;
        char* end = nullptr;
        const long expected = std::strtol(text + 3, &end, 10);
        const bool inRange = errno != ERANGE;
        long scanned = -1;
        if (inRange && std::sscanf(text, "+OK %ld", &scanned) != 1)
            scanned = -1;
        if (inRange && scanned != count)
            std::abort();
        if (!inRange && count != expected) // strtol clamps the same way
            std::abort();
    } else if (count != -1) {
        std::abort();
    }
    return 0;
}
