// The date and time of a mail header (RFC 5322, section 3.3), read as real mail writes it: with
// the obsolete forms of section 4.3 too (two- and three-digit years, named and military zones,
// comments and folding anywhere, seconds left out). The result is seconds since the epoch, UTC;
// nothing here reads the TZ variable or the locale.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

// The first and last years a date may name. Mail dated before 1900 is a sender's mistake (a
// two-digit year taken as it stands), and beyond 9999 the four digits of RFC 5322 run out.
constexpr int kMinMailYear = 1900;
constexpr int kMaxMailYear = 9999;

// The moment a header's date-time names, in seconds since the epoch. Accepted, besides the form
// RFC 5322 asks for ("Tue, 15 Dec 2026 23:59:32 +0100"):
// - no day name, or a day name (any case) whether or not it is the right one for the date;
// - month and day names in any case; a one-digit day, hour, minute or second;
// - years of two digits (00-49: 20xx, 50-99: 19xx) and of three (plus 1900), RFC 5322, 4.3;
// - no seconds; a second of 60 (a leap second) read as 59;
// - the zones UT, GMT, Z, EST/EDT, CST/CDT, MST/MDT, PST/PDT in any case; every other zone of one
//   to five letters (the military zones and names such as CEST) counts as UTC, since RFC 5322
//   says a zone whose meaning is not known is -0000; no zone at all counts as UTC too;
// - a word of one to five letters after a numeric zone ("+0200 CEST", which some mailers write
//   without the comment's parentheses): the number tells the offset;
// - comments "(...)", nested and with quoted pairs, white space and folding (CR LF and blanks)
//   between any two parts.
// Nothing for an impossible date or time (30 February, hour 24, minute 60), a numeric zone that
// is not a sign and four digits with minutes below 60, a year outside kMinMailYear..kMaxMailYear,
// anything else after the zone, or an empty text. `text` is untrusted.
std::optional<std::time_t> parseMailDate(std::string_view text);

// The date of a Received header field (RFC 5322, section 3.6.7): what follows the field body's
// last ";" outside of comments, read by parseMailDate. Nothing when there is no such ";" or the
// date cannot be read. `fieldBody` (the field without its name and colon, unfolded or not) is
// untrusted.
std::optional<std::time_t> receivedFieldDate(std::string_view fieldBody);
