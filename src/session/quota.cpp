/*
 * Sums every stated size, takes off what the selection already frees, then walks up from message
 * 1, picking unselected messages whose size was stated, until what is left fits under the limit.
 */
#include "session/quota.h"

#include <algorithm>

namespace {

// A stated size as it counts: nothing when unstated, at most kMaxCountedSize.
int64_t counted(long size) {
    return size < 0 ? 0 : std::min<int64_t>(size, kMaxCountedSize);
}

} // namespace

QuotaPick pickOldestUntilUnder(std::span<const long> sizes, const MessageRuns& selected,
                               int lastPickable, int64_t limit) {
    QuotaPick pick;
    for (const long size : sizes)
        pick.bytesLeft += counted(size);
    MessageRuns::Cursor chosen(selected);
    while (!chosen.atEnd()) {
        const int n = chosen.next();
        if (n >= 1 && static_cast<size_t>(n) <= sizes.size())
            pick.bytesLeft -= counted(sizes[static_cast<size_t>(n) - 1]);
    }
    // Sizes {100, 200, 50}, none selected, limit 120: 350 are left, picking 1 leaves 250, picking
    // 2 leaves 50, and 50 ≤ 120 ends the loop.
    const int last = static_cast<int>(std::min<int64_t>(lastPickable, std::ssize(sizes)));
    for (int n = 1; n <= last && pick.bytesLeft > limit; ++n) {
        const long size = sizes[static_cast<size_t>(n) - 1];
        if (size < 0 || selected.contains(n))
            continue;
        pick.picked.add(n);
        pick.bytesLeft -= counted(size);
    }
    return pick;
}
