// Typo help: the known word nearest to one a user typed, for "did you mean" hints.
#pragma once

#include <optional>
#include <span>
#include <string_view>

// The longest word compared, in bytes. Option names are a few dozen bytes; the bound keeps a
// hostile argument from costing time and memory in proportion to its square.
constexpr size_t kMaxComparedWord = 64;

// The number of single-byte insertions, deletions and substitutions that turn `a` into `b`
// (Levenshtein's distance). Both must be at most kMaxComparedWord bytes long.
size_t editDistance(std::string_view a, std::string_view b);

// The word of `known` that `typed` most likely meant: the only one that begins with `typed` (at
// least three bytes of it after any leading dashes; none when several do), or else the nearest by
// editDistance when it is at most 2, or a third of its length for longer words. The first of equals
// wins. Nothing when none is that close or `typed` is longer than kMaxComparedWord. `typed` is
// untrusted.
std::optional<std::string_view> nearestWord(std::string_view typed,
                                            std::span<const std::string_view> known);
