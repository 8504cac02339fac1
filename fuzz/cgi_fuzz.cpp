// Query-string extraction and decoding on arbitrary bytes: the input is a parameter name, a
// newline, and a query.
#include "cgi_form.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string name = split == std::string::npos ? "cmd" : input.substr(0, split);
    const std::string query = split == std::string::npos ? input : input.substr(split + 1);

    CgiValue value = extractCgiParm(name, query);
    // A value is cut from the query and decoding never grows it.
    if (value && value->size() > query.size())
        std::abort();
    cgiFree(value);

    std::string text = input;
    urlDecode(text);
    if (text.size() > input.size())
        std::abort();
    return 0;
}
