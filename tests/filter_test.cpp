#include "judge/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

TEST(ShellCommandLine, ExecsOnlyPlainSimpleCommands) {
    struct Case {
        const char* command;
        bool execs;
    };
    const Case cases[] = {
        {"grep -q '^Subject: \\[SPAM\\]'", true},     // quotes hide the brackets and backslashes
        {"/usr/local/bin/junk-judge --strict", true}, // a path
        {"grep -qi \"^From:.*(daemon|postmaster)@\"", true}, // metacharacters inside double quotes
        {"  spamc -c", true},                                // leading blanks
        {"grep $PATTERN", true},        // a parameter expands the same after exec
        {"! spamc -c", false},          // negation is the shell's
        {"cat >/dev/null", false},      // a redirection
        {"grep -q x; exit 1", false},   // a list
        {"grep x | wc -l", false},      // a pipeline
        {"sleep 1 &", false},           // in the background
        {"grep x && true", false},      // an and-list
        {"{ cat; }", false},            // a group
        {"(cat)", false},               // a subshell
        {"exit 0", false},              // a special builtin: exec could not run it
        {"cd /tmp", false},             // a builtin without a program
        {"if true; then :; fi", false}, // a compound command
        {"LC_ALL=C grep x", false},     // an assignment before the command
        {"grep `cat pattern`", false},  // command substitution
        {"grep $(cat pattern)", false}, // command substitution
        {"grep 'unclosed", false},      // a quote left open
        {"grep x # comment", false},    // a comment
        {"grep\nx", false},             // a second line
        {"", false},                    // nothing
        {"   ", false},                 // blanks only
    };
    for (const auto& c : cases) {
        const std::string expected = c.execs ? std::string("exec ") + c.command : c.command;
        EXPECT_EQ(shellCommandLine(c.command), expected) << c.command;
    }
}

namespace {

// How /bin/sh itself splits `command` into words: it prints each one as <word>.
std::string wordsByTheShell(const std::string& command) {
    const std::string script = "printf '<%s>' " + command;
    const std::string quoted = "'" + std::regex_replace(script, std::regex("'"), "'\\''") + "'";
    FILE* shell = popen(("sh -c " + quoted).c_str(), "r");
    std::string out;
    char chunk[256];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, shell))
        out.append(chunk, n);
    pclose(shell);
    return out;
}

} // namespace

TEST(PlainWords, SplitsAsTheShellDoes) {
    const char* commands[] = {
        "grep -q '^Subject: \\[SPAM\\]'",            // single quotes keep everything
        "grep -qi \"^From:.*(daemon|postmaster)@\"", // so do double quotes, but for escapes
        "grep \"say \\\"hi\\\" \\\\ now\"",          // escapes inside double quotes
        "grep \"a\\b\"",                             // a backslash that escapes nothing stays
        "grep a\\ b\\'c",                            // escapes outside quotes
        "grep ''",                                   // an empty argument is still one
        "grep 'a'\"b\"c",                            // parts of one word glued together
        "  /usr/bin/grep   -c\tx  ",                 // blanks and tabs around words
    };
    for (const char* command : commands) {
        const auto words = plainWords(command);
        ASSERT_TRUE(words) << command;
        std::string ours;
        for (const auto& word : *words)
            ours += "<" + word + ">";
        EXPECT_EQ(ours, wordsByTheShell(command)) << command;
    }
}

TEST(PlainWords, LeavesEverythingElseToTheShell) {
    const char* commands[] = {
        "grep $PATTERN",     // a parameter expands
        "grep \"$PATTERN\"", // also inside double quotes
        "grep *.txt",        // globbing
        "grep ~/x",          // tilde expansion
        "LC_ALL=C grep x",   // an assignment
        "cat >/dev/null",    // a redirection
        "grep x | wc",       // a pipeline
        "grep x; exit 1",    // a list
        "! spamc -c",        // negation
        "echo hi",           // a builtin that behaves unlike its program
        "exit 0",            // a builtin without a program
        "grep 'open",        // an unclosed quote
        "grep x\\",          // a backslash with nothing after it
        "grep x # comment",  // a comment
        "'' x",              // an empty command name
        "",                  // nothing
    };
    for (const char* command : commands)
        EXPECT_FALSE(plainWords(command)) << command;
}
