// The README and the user guide against the program: the README's table of options names every
// long option the settings table has (with its accounts-file key), and every command line the two
// show parses as the program would parse it: every option known, none in the place of a server,
// user name or password, and as many names after the options as a run of its kind takes.
#include "front/cli/command_line.h"
#include "job/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readSourceFile(const std::string& name) {
    std::ifstream file(std::string(MAILBROOM_SOURCE_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The lines of the README's table of options ("| `--jobs=N` | `jobs` | ... |").
std::vector<std::string> optionTableRows(const std::string& readme) {
    std::vector<std::string> rows;
    const size_t start = readme.find("\n## Options\n");
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    for (std::string line; std::getline(section, line);)
        if (line.rfind("| `-", 0) == 0)
            rows.push_back(line);
    return rows;
}

// A shell word list as sh would make it of an example line, far enough for the examples:
// quotes and backslashes, a variable ("$PW", "${X}") standing for a word of its own, and the
// line ending at a comment, a pipe, a list or a redirection outside quotes.
std::vector<std::string> exampleWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        if (!inWord && (c == '#' || c == '|' || c == ';' || c == '&' || c == '<' || c == '>'))
            break;
        inWord = true;
        if (c == '\'' || c == '"')
            quote = c;
        else if (c == '\\' && i + 1 < line.size())
            word += line[++i];
        else if (c == '$')
            word += "VALUE"; // what the variable holds is a value, never an option
        else
            word += c;
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// Every command line of `text`'s shell blocks that runs mailbroom, continuation lines joined.
std::vector<std::string> exampleCommands(const std::string& text) {
    std::vector<std::string> commands;
    std::istringstream lines(text);
    bool inShellBlock = false;
    std::string pending;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) {
            inShellBlock = !inShellBlock && line.substr(3) == "sh";
            continue;
        }
        if (!inShellBlock)
            continue;
        if (!pending.empty() || line.rfind("mailbroom ", 0) == 0) {
            const bool continues = !line.empty() && line.back() == '\\';
            pending += continues ? line.substr(0, line.size() - 1) : line;
            if (!continues) {
                commands.push_back(pending);
                pending.clear();
            }
        }
    }
    return commands;
}

} // namespace

TEST(Readme, ItsTableOfOptionsHasEverySettingOnItsLine) {
    const std::vector<std::string> rows = optionTableRows(readSourceFile("README.md"));
    ASSERT_FALSE(rows.empty());
    for (const Setting& row : settings()) {
        if (row.option.empty())
            continue;
        const std::string start = "| `" + std::string(row.option);
        const std::string key = "`" + std::string(row.key);
        int found = 0;
        for (const std::string& line : rows) {
            const char after = line.size() > start.size() ? line[start.size()] : 0;
            if (line.rfind(start, 0) != 0 || (after != '`' && after != '='))
                continue;
            ++found;
            if (!row.key.empty()) {
                EXPECT_NE(line.find(key), std::string::npos) << row.option << ": " << row.key;
            }
        }
        EXPECT_EQ(found, 1) << row.option;
    }
}

TEST(Readme, EveryExampleCommandParses) {
    for (const char* document : {"README.md", "doc/guide.md"}) {
        const std::vector<std::string> commands = exampleCommands(readSourceFile(document));
        EXPECT_GE(commands.size(), 5u) << document;
        for (const std::string& command : commands) {
            const std::vector<std::string> words = exampleWords(command);
            std::vector<const char*> argv;
            for (const std::string& word : words)
                argv.push_back(word.c_str());
            argv.push_back(nullptr);
            const CommandLine line = parseCommandLine(int(words.size()), argv.data());
            EXPECT_EQ(line.error, "") << document << ": " << command;
            if (!line.error.empty() || line.help || line.version)
                continue;
            // The server, the user name and the password unless the options name its source;
            // --server-info may stop at the server; a run of accounts takes none.
            const int names = int(words.size()) - line.firstPositional;
            const bool passwordElsewhere =
                line.passwordSource != PasswordSource::Argument || !line.needsPassword();
            if (line.runsAccounts()) {
                EXPECT_EQ(names, 0) << document << ": " << command;
            } else if (!(line.serverInfo && names == 1)) {
                EXPECT_EQ(names, passwordElsewhere ? 2 : 3) << document << ": " << command;
            }
        }
    }
}
