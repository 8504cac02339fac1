// Mail dates on arbitrary bytes: the parser reads no further than the text, every date it returns
// lies within the years it accepts (give or take the largest zone offset), a comment before a date
// changes nothing, and a Received field's date is the date after its ";".
#include "judge/mail_date.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// 1 Jan 1900 00:00:00 and 31 Dec 9999 23:59:59, UTC, each moved by the largest offset, +-99:59.
constexpr std::time_t kLargestOffset = 99 * 3600 + 59 * 60;
constexpr std::time_t kEarliest = -2208988800 - kLargestOffset;
constexpr std::time_t kLatest = 253402300799 + kLargestOffset;

void check(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that a read past the view is caught by ASan.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto date = parseMailDate(text);
    if (date)
        check(*date >= kEarliest && *date <= kLatest);
    if (date)
        check(parseMailDate("(a (comment)) " + text) == date);
    if (text.find_first_of(";\"()\\") == std::string::npos)
        check(receivedFieldDate("from a.example by b.example; " + text) == date);
    receivedFieldDate(text);
    return 0;
}
