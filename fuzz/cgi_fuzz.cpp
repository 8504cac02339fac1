// Query-string extraction and decoding on arbitrary bytes: the input is a parameter name, a
// newline, and a query. The query's age (days) and size (MiB) limits are read strictly too, and
// must come out in range or refused.
#include "front/cgi/cgi_form.h"
#include "front/cgi/cgi_policy.h"
#include "job/job.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The query's limits, read strictly, for a deletion: a limit the query names in any way is
// either set within its bounds in whole days and whole MiB or refuses the request, with neither
// set; a fault always refuses. A count never takes either.
void checkLimits(const std::string& query) {
    const FormBody none;
    const StrictField age = strictParameter("older_than", none, query);
    const StrictField size = strictParameter("keep_under", none, query);
    const CgiLimits limits = readCgiLimits(age, size, true);
    const bool faulty = age.fault != FieldFault::None || size.fault != FieldFault::None;
    if (faulty && limits.refusal.empty())
        std::abort();
    if (!limits.refusal.empty() && (limits.olderThan || limits.keepUnder))
        std::abort();
    if (limits.refusal.empty() && (limits.olderThan.has_value() != age.value.has_value() ||
                                   limits.keepUnder.has_value() != size.value.has_value()))
        std::abort();
    if (limits.olderThan &&
        (*limits.olderThan < kSecondsPerDay || *limits.olderThan > kMaxAgeSeconds ||
         *limits.olderThan % kSecondsPerDay != 0))
        std::abort();
    if (limits.keepUnder &&
        (*limits.keepUnder < kBytesPerMiB || *limits.keepUnder > kMaxCgiSizeMiB * kBytesPerMiB ||
         *limits.keepUnder % kBytesPerMiB != 0))
        std::abort();
    const CgiLimits counting = readCgiLimits(age, size, false);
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
    cgiFree(value);
    checkLimits(query);

    std::string text = input;
    urlDecode(text);
    if (text.size() > input.size())
        std::abort();
    return 0;
}
