#include "state/uidl_listing.h"

#include <algorithm>

bool isValidUid(std::string_view uid) {
    return !uid.empty() && uid.size() <= kMaxUidBytes &&
           std::all_of(uid.begin(), uid.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool UidlListing::add(int number, std::string_view uid) {
    if (number <= count() || number > kMaxUidlMessages || !isValidUid(uid))
        return false;
    // The messages in between were not given a uid.
    spans_.resize(static_cast<size_t>(number - 1), Span{0, 0});
    spans_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(uid.size())});
    text_.append(uid);
    return true;
}

void UidlListing::clear(int number) {
    if (number >= 1 && number <= count())
        spans_[static_cast<size_t>(number - 1)].length = 0;
}

std::string_view UidlListing::uid(int number) const {
    if (number < 1 || number > count())
        return {};
    const Span span = spans_[static_cast<size_t>(number - 1)];
    return std::string_view(text_).substr(span.offset, span.length);
}

std::optional<UidlListing::Duplicate> UidlListing::findDuplicate() const {
    // The messages with a uid, sorted by it (and by number among equals): messages that share a
    // uid end up side by side. O(n log n) time and 4 bytes a message, once per listing.
    std::vector<int> numbers;
    for (int n = 1; n <= count(); ++n)
        if (!uid(n).empty())
            numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end(), [this](int a, int b) {
        const std::string_view ua = uid(a), ub = uid(b);
        return ua != ub ? ua < ub : a < b;
    });
    std::optional<Duplicate> lowest;
    for (size_t i = 1; i < numbers.size(); ++i)
        if (uid(numbers[i - 1]) == uid(numbers[i]) && (!lowest || numbers[i - 1] < lowest->first))
            lowest = Duplicate{numbers[i - 1], numbers[i]};
    return lowest;
}
