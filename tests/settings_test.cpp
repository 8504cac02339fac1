// The settings table: every name in it is one a user can find in the manual page and complete in
// bash, --help's column is laid out from it, and a mistyped name is guessed from it.
#include "job/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string readSourceFile(const std::string& name) {
    std::ifstream file(std::string(MAILBROOM_SOURCE_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// How the manual page's source writes a name: every "-" escaped.
std::string asRoff(std::string_view name) {
    std::string escaped;
    for (const char c : name) {
        if (c == '-')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

} // namespace

TEST(Settings, EveryNameIsInTheManualPageAndTheCompletion) {
    const std::string page = readSourceFile("doc/mailbroom.1");
    const std::string completion = readSourceFile("completion/mailbroom.bash");
    const std::string accountsSection = page.substr(
        page.find(".SH ACCOUNTS FILE"), page.find(".SH SERVER") - page.find(".SH ACCOUNTS FILE"));
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(completion.empty());
    for (const Setting& row : settings()) {
        if (!row.option.empty()) {
            EXPECT_NE(page.find(asRoff(row.option)), std::string::npos) << row.option;
            const std::string completed =
                " " + std::string(row.option) + (row.takesValue ? "=" : "");
            EXPECT_NE(completion.find(completed), std::string::npos) << row.option;
        }
        if (!row.key.empty()) {
            EXPECT_NE(accountsSection.find(asRoff(row.key)), std::string::npos) << row.key;
        }
    }
}

TEST(Settings, NamesAreUniqueAndEveryOptionIsListed) {
    std::set<std::string_view> options, keys;
    for (const Setting& row : settings()) {
        EXPECT_FALSE(row.option.empty() && row.key.empty());
        if (!row.option.empty()) {
            EXPECT_TRUE(options.insert(row.option).second) << row.option;
            EXPECT_EQ(settingForOption(row.option), &row);
            EXPECT_FALSE(row.usage.empty()) << row.option;
        }
        if (!row.key.empty()) {
            EXPECT_TRUE(keys.insert(row.key).second) << row.key;
            EXPECT_EQ(settingForKey(row.key), &row);
        }
        EXPECT_EQ(&setting(row.id), &row);
    }
    EXPECT_EQ(longOptions().size(), options.size());
}

TEST(Settings, HelpPutsEachUsageInItsColumn) {
    const std::string help = optionHelp();
    // A short usage shares its line with the help; a long one stands alone above it.
    EXPECT_NE(help.find("--jobs=N              Run up to N filter commands at once (1 to 64; "
                        "default 1)\n"),
              std::string::npos);
    EXPECT_NE(help.find("--password-command=CMD\n                      Run CMD with /bin/sh -c"),
              std::string::npos);
    EXPECT_EQ(help.back(), '\n');
}

TEST(Settings, GuessesAMistypedNameFromTheTable) {
    struct Case {
        std::string_view typed;
        std::optional<std::string_view> option, key;
    };
    const Case cases[] = {
        {"--timout", "--timeout", std::nullopt},     // a letter left out
        {"--larger", "--larger-than", std::nullopt}, // the beginning of one name
        {"max-tme", std::nullopt, "max-time"},       // a key with a letter left out
        {"--zzzzzz", std::nullopt, std::nullopt},    // nothing near
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearestOption(c.typed), c.option) << c.typed;
        EXPECT_EQ(nearestKey(c.typed), c.key) << c.typed;
    }
}
