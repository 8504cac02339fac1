#include "judge/mail_date.h"

#include "base/numbers.h"
#include "base/text.h"

#include <array>
#include <cstddef>

namespace {

// The longest alphabetic zone: RFC 5322, section 4.3, says such zones are "usually between 3 and
// 5" letters. A longer word is not a zone but junk, and the date is refused.
constexpr size_t kMaxZoneLetters = 5;

// The most digits a year may be written with: enough for leading zeros before four digits, few
// enough that the value is range-checked as a number instead of overflowing one.
constexpr size_t kMaxYearDigits = 9;

// The largest numeric zone, +9959 or -9959: two digits of hours and minutes below 60.
constexpr long kMaxZoneHours = 99;
constexpr long kMaxZoneMinutes = 59;

constexpr long kSecondsPerMinute = 60;
constexpr long kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr long kSecondsPerDay = 24 * kSecondsPerHour;

struct Named {
    std::string_view name;
    int value;
};

constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

// The zones RFC 5322 (section 4.3) names, with their offsets in hours. Z is one of the military
// zones, all of which count as UTC; it is listed because it means UTC in every reading.
constexpr std::array<Named, 11> kNamedZones = {{{"ut", 0},
                                                {"gmt", 0},
                                                {"z", 0},
                                                {"est", -5},
                                                {"edt", -4},
                                                {"cst", -6},
                                                {"cdt", -5},
                                                {"mst", -7},
                                                {"mdt", -6},
                                                {"pst", -8},
                                                {"pdt", -7}}};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A reading position in a date, which skips white space, folding and comments between the parts.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    // Skips CFWS (RFC 5322, section 3.2.2): blanks, CR and LF, and comments, which nest and may
    // hold quoted pairs. False for a comment that never ends.
    bool skipCfws() {
        while (!atEnd()) {
            const char c = text_[pos_];
            if (c == '(') {
                if (!skipComment())
                    return false;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else {
                return true;
            }
        }
        return true;
    }

    bool take(char c) {
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }

    // The run of characters of one class that starts here, possibly empty.
    template <typename Class> std::string_view run(Class inClass) {
        const size_t start = pos_;
        while (!atEnd() && inClass(text_[pos_]))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

  private:
    bool skipComment() {
        size_t depth = 0;
        while (!atEnd()) {
            const char c = text_[pos_++];
            if (c == '\\' && !atEnd())
                ++pos_; // a quoted pair: the next character stands for itself
            else if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0)
                return true;
        }
        return false;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// The position of `word` (any case) in `names`, or -1.
template <size_t N>
int indexOf(const std::array<std::string_view, N>& names, std::string_view word) {
    for (size_t i = 0; i < N; ++i)
        if (equalsIgnoringCase(names[i], word))
            return static_cast<int>(i);
    return -1;
}

// A number of `minDigits` to `maxDigits` digits whose value lies in [min, max], then CFWS.
std::optional<long> number(Reader& reader, size_t minDigits, size_t maxDigits, long min, long max) {
    const std::string_view digits = reader.run(isDigit);
    if (digits.size() < minDigits || digits.size() > maxDigits || !reader.skipCfws())
        return std::nullopt;
    return parseStrictNumber(digits, min, max);
}

bool isLeapYear(long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

long daysInMonth(long year, long month) {
    constexpr std::array<long, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar, by whole eras of 400
// years (146,097 days each): timegm's arithmetic without its dependence on the environment.
long long daysFromCivil(long year, long month, long day) {
    year -= month <= 2 ? 1 : 0;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return static_cast<long long>(era) * 146097 + dayOfEra - 719468;
}

// The year as written, with the obsolete short forms of RFC 5322, section 4.3, made whole.
std::optional<long> year(Reader& reader) {
    const std::string_view digits = reader.run(isDigit);
    if (digits.size() < 2 || digits.size() > kMaxYearDigits || !reader.skipCfws())
        return std::nullopt;
    std::optional<long> value = parseStrictNumber(digits, 0, 999'999'999);
    if (!value)
        return std::nullopt;
    if (digits.size() == 2)
        *value += *value < 50 ? 2000 : 1900;
    else if (digits.size() == 3)
        *value += 1900;
    if (*value < kMinMailYear || *value > kMaxMailYear)
        return std::nullopt;
    return value;
}

// The zone's offset from UTC in seconds, then CFWS: numeric, named, or none at all.
std::optional<long> zone(Reader& reader) {
    const char sign = reader.peek();
    if (sign == '+' || sign == '-') {
        reader.take(sign);
        const std::string_view digits = reader.run(isDigit);
        if (digits.size() != 4 || !reader.skipCfws())
            return std::nullopt;
        const auto hours = parseStrictNumber(digits.substr(0, 2), 0, kMaxZoneHours);
        const auto minutes = parseStrictNumber(digits.substr(2), 0, kMaxZoneMinutes);
        if (!hours || !minutes)
            return std::nullopt;
        // A redundant name after the number ("+0200 CEST") says nothing the number does not.
        const std::string_view name = reader.run(isLetter);
        if (name.size() > kMaxZoneLetters || !reader.skipCfws())
            return std::nullopt;
        const long offset = *hours * kSecondsPerHour + *minutes * kSecondsPerMinute;
        return sign == '-' ? -offset : offset;
    }
    const std::string_view name = reader.run(isLetter);
    if (name.size() > kMaxZoneLetters || !reader.skipCfws())
        return std::nullopt;
    for (const Named& named : kNamedZones)
        if (equalsIgnoringCase(named.name, name))
            return named.value * kSecondsPerHour;
    return 0; // no zone, a military zone or one whose meaning is not known: -0000
}

struct TimeOfDay {
    long hour = 0, minute = 0, second = 0;
};

// hour ":" minute [":" second], each part followed by CFWS.
std::optional<TimeOfDay> timeOfDay(Reader& reader) {
    TimeOfDay time;
    const auto hour = number(reader, 1, 2, 0, 23);
    if (!hour || !reader.take(':') || !reader.skipCfws())
        return std::nullopt;
    const auto minute = number(reader, 1, 2, 0, 59);
    if (!minute)
        return std::nullopt;
    time.hour = *hour;
    time.minute = *minute;
    if (reader.take(':')) {
        if (!reader.skipCfws())
            return std::nullopt;
        const auto second = number(reader, 1, 2, 0, 60);
        if (!second)
            return std::nullopt;
        time.second = *second == 60 ? 59 : *second; // a leap second, one the epoch does not count
    }
    return time;
}

// [day-name [","]] before the date.
bool skipDayName(Reader& reader) {
    if (!isLetter(reader.peek()))
        return true;
    if (indexOf(kDayNames, reader.run(isLetter)) < 0 || !reader.skipCfws())
        return false;
    return !reader.take(',') || reader.skipCfws();
}

} // namespace

std::optional<std::time_t> parseMailDate(std::string_view text) {
    Reader reader(text);
    if (!reader.skipCfws() || !skipDayName(reader))
        return std::nullopt;
    const auto day = number(reader, 1, 2, 1, 31);
    if (!day)
        return std::nullopt;
    const int month = indexOf(kMonthNames, reader.run(isLetter)) + 1;
    if (month == 0 || !reader.skipCfws())
        return std::nullopt;
    const auto whichYear = year(reader);
    if (!whichYear || *day > daysInMonth(*whichYear, month))
        return std::nullopt;
    const auto time = timeOfDay(reader);
    if (!time)
        return std::nullopt;
    const auto offset = zone(reader);
    if (!offset || !reader.atEnd())
        return std::nullopt;
    const long long seconds = daysFromCivil(*whichYear, month, *day) * kSecondsPerDay +
                              time->hour * kSecondsPerHour + time->minute * kSecondsPerMinute +
                              time->second - *offset;
    return static_cast<std::time_t>(seconds);
}

// Comments and quoted strings in a Received field ("(envelope-from <a;b>)") may hold a ";" of
// their own: only one outside of both starts the date.
std::optional<std::time_t> receivedFieldDate(std::string_view fieldBody) {
    size_t depth = 0;
    bool quoted = false;
    size_t lastSemicolon = std::string_view::npos;
    for (size_t i = 0; i < fieldBody.size(); ++i) {
        const char c = fieldBody[i];
        if (c == '\\' && (depth > 0 || quoted))
            ++i; // a quoted pair
        else if (quoted)
            quoted = c != '"';
        else if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0 && c == '"')
            quoted = true;
        else if (depth == 0 && c == ';')
            lastSemicolon = i;
    }
    if (lastSemicolon == std::string_view::npos)
        return std::nullopt;
    return parseMailDate(fieldBody.substr(lastSemicolon + 1));
}
