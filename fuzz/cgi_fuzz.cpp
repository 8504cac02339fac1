// Query-string extraction and decoding on arbitrary bytes: the input is a parameter name, a
// newline, and a query. The value found is also read as the form's age (days) and size (MiB)
// limits, which must come out in range or refused.
#include "cgi_form.h"
#include "cgi_policy.h"
#include "job.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The value as both limits, for a deletion: a blank sets nothing; anything else is refused
// with neither set, or both are set within their bounds in whole days and whole MiB. A count
// never takes either.
void checkLimits(const CgiValue& value) {
    const CgiLimits limits = readCgiLimits(value, value, true);
    const bool blank = !value || value->empty();
    const bool set = limits.olderThan && limits.keepUnder;
    const bool unset = !limits.olderThan && !limits.keepUnder;
    if (blank ? !(unset && limits.refusal.empty()) : limits.refusal.empty() ? !set : !unset)
        std::abort();
    if (limits.olderThan &&
        (*limits.olderThan < kSecondsPerDay || *limits.olderThan > kMaxAgeSeconds ||
         *limits.olderThan % kSecondsPerDay != 0))
        std::abort();
    if (limits.keepUnder &&
        (*limits.keepUnder < kBytesPerMiB || *limits.keepUnder > kMaxCgiSizeMiB * kBytesPerMiB ||
         *limits.keepUnder % kBytesPerMiB != 0))
        std::abort();
    const CgiLimits counting = readCgiLimits(value, value, false);
    if (counting.olderThan || counting.keepUnder)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string name = split == std::string::npos ? "cmd" : input.substr(0, split);
    const std::string query = split == std::string::npos ? input : input.substr(split + 1);

    CgiValue value = extractCgiParm(name, query);
    // A value is cut from the query and decoding never grows it.
    if (value && value->size() > query.size())
        std::abort();
    checkLimits(value);
    cgiFree(value);

    std::string text = input;
    urlDecode(text);
    if (text.size() > input.size())
        std::abort();
    return 0;
}
