// One message head judged by header rules (--match) on arbitrary bytes: the verdict does not
// depend on the pieces the head arrives in, what the judge holds stays within its bound however
// the head is folded, and a judgement cut short by the run's end never selects. The input is
// repeated to reach the bound of a line (256 KiB) from inputs of libFuzzer's usual size.
// The age rule alone (--older-than) gives the same verdict and reason whatever the pieces.
#include "judge/match.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

std::optional<HeadRules> rules;
// The age rule alone, dated each way: Tue, 15 Dec 2026 23:59:32 UTC, thirty days.
std::optional<HeadRules> byReceived;
std::optional<HeadRules> byDate;

void check(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string error;
    // Plain words, a whole unfolded field, a decoded word, trailing white space (which folds
    // added past the bound would make), and a rule that backtracks to its limits.
    rules = HeadRules::compile(
        {"SPAM", "^Subject: .*win$", "(?i)grüße", " {2}$", "^X: (\\w+\\s?)+$"}, false, error);
    if (!rules)
        std::abort();
    constexpr long kThirtyDays = 30L * 24 * 60 * 60;
    constexpr std::time_t kNow = 1797379172;
    byReceived =
        HeadRules::compile({}, false, error, AgeRule{kThirtyDays, DateField::Received, kNow});
    byDate = HeadRules::compile({}, false, error, AgeRule{kThirtyDays, DateField::Date, kNow});
    if (!byReceived || !byDate)
        std::abort();
    return 0;
}

namespace {

// The age rule's verdict and its reason do not depend on the pieces either.
void checkAge(const HeadRules& aged, const std::string& head, size_t piece) {
    HeadJudge whole(aged);
    whole.write(head.data(), head.size());
    const bool selected = whole.finish();
    HeadJudge inPieces(aged);
    for (size_t at = 0; at < head.size(); at += piece)
        inPieces.write(head.data() + at, std::min(piece, head.size() - at));
    check(inPieces.finish() == selected);
    check(inPieces.whyNoAge() == whole.whyNoAge());
    check(!selected || whole.whyNoAge().empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const size_t piece = 1 + data[0];       // 1 to 256 bytes at a time
    const size_t copies = 1 + data[1] % 64; // the head is the rest, this many times over
    const int linesInTime = data[2] % 8 == 0 ? data[2] / 8 : -1; // -1: time never runs out
    const std::string once(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::string head;
    for (size_t i = 0; i < copies; ++i)
        head += once;

    HeadJudge whole(*rules);
    whole.write(head.data(), head.size());
    check(whole.heldBytes() < 4 * kMaxMatchedLine);
    const bool matched = whole.finish();

    int asked = 0;
    HeadJudge inPieces(*rules, [&] { return linesInTime >= 0 && ++asked > linesInTime; });
    for (size_t at = 0; at < head.size(); at += piece) {
        inPieces.write(head.data() + at, std::min(piece, head.size() - at));
        check(inPieces.heldBytes() < 4 * kMaxMatchedLine);
    }
    const bool matchedInPieces = inPieces.finish();
    if (inPieces.ranOutOfTime())
        check(!matchedInPieces);
    else
        check(matchedInPieces == matched);
    checkAge(*byReceived, once, piece);
    checkAge(*byDate, once, piece);
    return 0;
}
