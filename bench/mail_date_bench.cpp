// The mail date parser beside GMime 3's (g_mime_utils_header_decode_date), on dates as real mail
// writes them: which of them each reads as RFC 5322 means them, and the time each takes per date.
// Built and run by bench/mail_date.sh; no part of the program or of its tests.
//   mail_date_bench            the table, then ns per date for each parser
//   mail_date_bench none       exits at once (the cost of starting a process)
//   mail_date_bench init       g_mime_init and g_mime_shutdown, then exits
#include "judge/mail_date.h"

#include <gmime/gmime.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Timed passes over the table: enough for some tens of milliseconds per parser.
constexpr int kPasses = 20000;

struct Row {
    const char* text;
    std::optional<std::time_t> expected; // what RFC 5322 makes of it; nothing: no date
};

// Tue, 15 Dec 2026 23:59:32 UTC.
constexpr std::time_t kBase = 1797379172;

const std::vector<Row> kRows = {
    {"Tue, 15 Dec 2026 23:59:32 +0000", kBase},
    {"Tue, 15 Dec 2026 23:59:32 -0500", kBase + 5 * 3600},
    {"Tue, 15 Dec 2026 23:59:32 +0100 (CET)", kBase - 3600},
    {"15 Dec 2026 23:59 +0000", kBase - 32},
    {"Tue, 15 Dec 26 23:59:32 +0000", kBase},
    {"Fri, 15 Dec 50 23:59:32 +0000", -600998428},
    {"Wed, 15 Dec 99 23:59:32 +0000", 945302372},
    {"Tue, 15 Dec 126 23:59:32 +0000", kBase},
    {"Tue, 15 Dec 2026 23:59:32 EST", kBase + 5 * 3600},
    {"Tue, 15 Dec 2026 23:59:32 pdt", kBase + 7 * 3600},
    {"Tue, 15 Dec 2026 23:59:32 A", kBase},
    {"Tue, 15 Dec 2026 23:59:32 M", kBase},
    {"Tue, 15 Dec 2026 23:59:32 CEST", kBase},
    {"(a (b) c) Tue, 15 (z)Dec 2026 (v) 23:59:32 (s) +0000 (e)", kBase},
    {"Tue, 15 Dec 2026\r\n 23:59:32\r\n\t+0000", kBase},
    {"TUE, 15 DEC 2026 23:59:32 GMT", kBase},
    {"Sat, 31 Dec 2016 23:59:60 +0000", 1483228799},
    {"Mon, 30 Feb 2026 12:00:00 +0000", std::nullopt},
    {"15 Dec 2026 25:00:00 +0000", std::nullopt},
    {"15 Dec 2026 23:60:00 +0000", std::nullopt},
    {"15 Dec 2026 23:59:32 +9960", std::nullopt},
    {"15 Dec 2026 23:59:32 +0a00", std::nullopt},
    {"31 Dec 1899 23:59:59 +0000", std::nullopt},
    {"1 Jan 10000 00:00:00 +0000", std::nullopt},
    {"2026-12-15T23:59:32Z", std::nullopt},
    {"Tue, 15 Dec 2026 23:59:32 +0000 junk 12", std::nullopt},
    {"garbage", std::nullopt},
    {"", std::nullopt},
};

std::optional<std::time_t> byGMime(const char* text) {
    GDateTime* date = g_mime_utils_header_decode_date(text);
    if (date == nullptr)
        return std::nullopt;
    const std::time_t seconds = g_date_time_to_unix(date);
    g_date_time_unref(date);
    return seconds;
}

std::string shown(std::optional<std::time_t> date) {
    return date ? std::to_string(*date) : "none";
}

template <typename Parse> double nanosecondsPerDate(Parse parse) {
    const auto start = std::chrono::steady_clock::now();
    long known = 0;
    for (int pass = 0; pass < kPasses; ++pass)
        for (const Row& row : kRows)
            known += parse(row.text).has_value();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    if (known < 0)
        std::puts(""); // keeps the loop from being optimized away
    return spent.count() / (static_cast<double>(kPasses) * static_cast<double>(kRows.size()));
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "none")
        return 0;
    const auto beforeInit = std::chrono::steady_clock::now();
    g_mime_init();
    const std::chrono::duration<double, std::micro> init =
        std::chrono::steady_clock::now() - beforeInit;
    if (mode == "init") {
        g_mime_shutdown();
        return 0;
    }
    int ownRight = 0, gmimeRight = 0;
    std::printf("%-58s %-12s %-12s %-12s\n", "date", "expected", "own", "GMime");
    for (const Row& row : kRows) {
        const auto own = parseMailDate(row.text);
        const auto gmime = byGMime(row.text);
        ownRight += own == row.expected;
        gmimeRight += gmime == row.expected;
        std::string text;
        for (const char* c = row.text; *c != '\0'; ++c)
            text += *c == '\r' ? "\\r" : *c == '\n' ? "\\n" : std::string(1, *c);
        std::printf("%-58s %-12s %-12s%s %-12s%s\n", text.c_str(), shown(row.expected).c_str(),
                    shown(own).c_str(), own == row.expected ? " " : "!", shown(gmime).c_str(),
                    gmime == row.expected ? " " : "!");
    }
    std::printf("\nright: own %d of %zu, GMime %d of %zu\n", ownRight, kRows.size(), gmimeRight,
                kRows.size());
    std::printf("g_mime_init: %.0f us\n", init.count());
    std::printf("own:   %.0f ns per date\n",
                nanosecondsPerDate([](const char* text) { return parseMailDate(text); }));
    std::printf("GMime: %.0f ns per date\n", nanosecondsPerDate(byGMime));
    g_mime_shutdown();
    return 0;
}
