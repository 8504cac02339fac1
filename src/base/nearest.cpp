#include "base/nearest.h"

#include <algorithm>
#include <vector>

size_t editDistance(std::string_view a, std::string_view b) {
    // One row of the classic table at a time: row[j] is the distance from a[0..i) to b[0..j).
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

namespace {

std::string_view withoutDashes(std::string_view word) {
    return word.substr(std::min(word.find_first_not_of('-'), word.size()));
}

// The known words that begin with `typed`, when `typed` says enough to count.
std::vector<std::string_view> completions(std::string_view typed,
                                          std::span<const std::string_view> known) {
    constexpr size_t kShortestPrefix = 3; // "--t" could be anything
    std::vector<std::string_view> found;
    if (withoutDashes(typed).size() < kShortestPrefix)
        return found;
    for (const std::string_view word : known)
        if (word.substr(0, typed.size()) == typed)
            found.push_back(word);
    return found;
}

} // namespace

std::optional<std::string_view> nearestWord(std::string_view typed,
                                            std::span<const std::string_view> known) {
    if (typed.size() > kMaxComparedWord)
        return std::nullopt;
    // The beginning of one name is that name; of several, a guess among them would mislead.
    const std::vector<std::string_view> begun = completions(typed, known);
    if (!begun.empty())
        return begun.size() == 1 ? std::optional(begun.front()) : std::nullopt;
    std::optional<std::string_view> best;
    size_t bestDistance = 0;
    for (const std::string_view word : known) {
        if (word.size() > kMaxComparedWord)
            continue;
        const size_t distance = editDistance(typed, word);
        const size_t allowed = std::max<size_t>(2, withoutDashes(word).size() / 3);
        if (distance <= allowed && (!best || distance < bestDistance)) {
            best = word;
            bestDistance = distance;
        }
    }
    return best;
}
