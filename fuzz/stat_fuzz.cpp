// The STAT count on arbitrary bytes, checked against sscanf wherever sscanf is defined (its
// behaviour on a number out of range is not).
#include "pop3.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const char* text = reply.c_str(); // what the session sees: up to the first NUL
    const long count = parseStatCount(text);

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
