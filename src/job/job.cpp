/*
 * Turns a message selection into the text of the walk's heading line, and reads and words the
 * values of --older-than and --age-from. parseAge and ageText go both ways between the text and a
 * count of seconds, and parseAgeFrom and ageFromName do the same for the source of an age.
 * rulesText uses ageText to name the age.
 */
#include "job/job.h"

#include "base/numbers.h"

std::string MessageSelection::rulesText() const {
    std::string text;
    for (const std::string& expression : matches)
        text += "--match=" + expression + " ";
    if (ignoreCase)
        text += "--ignore-case ";
    if (largerThan)
        text += "--larger-than=" + std::to_string(*largerThan) + " ";
    if (olderThan)
        text += "--older-than=" + ageText(*olderThan) + " ";
    // Received is the default, so --age-from is named only when some other source was chosen, and
    // only beside an --older-than.
    if (olderThan && ageFrom != AgeFrom::Received)
        text += std::string("--age-from=") + ageFromName(ageFrom) + " ";
    if (keepNewest)
        text += "--keep-newest=" + std::to_string(*keepNewest) + " ";
    if (keepUnder)
        text += "--keep-under=" + std::to_string(*keepUnder) + " ";
    // Each part ends with a space; this takes off the last one, and an empty selection stays an
    // empty string.
    if (!text.empty())
        text.pop_back();
    return text;
}

bool MessageSelection::filterIsBlank() const {
    return filterCmd && filterCmd->find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<long> parseAge(std::string_view text) {
    const char unitLetter = text.empty() ? '\0' : text.back();
    long unit = kSecondsPerDay; // "d", or a bare number
    if (unitLetter == 'h')
        unit = kSecondsPerHour;
    else if (unitLetter == 'w')
        unit = 7 * kSecondsPerDay;
    if (unitLetter == 'h' || unitLetter == 'd' || unitLetter == 'w')
        text.remove_suffix(1);
    // The upper bound is the longest age divided by the unit, so the product never passes
    // kMaxAgeSeconds and cannot overflow. For example, "12h" keeps "12" against at most 876000 and
    // gives 43200 seconds; "2w" may be at most 5214.
    const auto number = parseStrictNumber(text, 1, kMaxAgeSeconds / unit);
    if (!number)
        return std::nullopt;
    return *number * unit;
}

std::string ageText(long seconds) {
    constexpr long kWeek = 7 * kSecondsPerDay;
    // The largest whole unit wins: 1209600 seconds is "2w", and 2592000 is not whole weeks but is
    // "30d". Ages from parseAge are always whole hours, so the last case does not truncate them.
    if (seconds % kWeek == 0)
        return std::to_string(seconds / kWeek) + "w";
    if (seconds % kSecondsPerDay == 0)
        return std::to_string(seconds / kSecondsPerDay) + "d";
    return std::to_string(seconds / kSecondsPerHour) + "h";
}

std::optional<AgeFrom> parseAgeFrom(std::string_view text) {
    for (const AgeFrom from : {AgeFrom::Received, AgeFrom::Date, AgeFrom::FirstSeen})
        if (text == ageFromName(from))
            return from;
    return std::nullopt;
}

const char* ageFromName(AgeFrom from) {
    switch (from) {
    case AgeFrom::Received:
        return "received";
    case AgeFrom::Date:
        return "date";
    case AgeFrom::FirstSeen:
        return "first-seen";
    }
    // Reached only by a value outside the enumerators.
    return "received";
}
