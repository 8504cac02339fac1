#include "judge/shell_words.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Words that make the first word something other than an external command: the shell's reserved
// words and its builtins, which exec could not run or would run differently.
bool isShellWord(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "!",
        "{",
        "}",
        "if",
        "then",
        "else",
        "elif",
        "fi",
        "for",
        "while",
        "until",
        "do",
        "done",
        "case",
        "esac",
        "in",
        "time",
        "break",
        ":",
        ".",
        "continue",
        "eval",
        "exec",
        "exit",
        "export",
        "readonly",
        "return",
        "set",
        "shift",
        "times",
        "trap",
        "unset",
        "cd",
        "read",
        "alias",
        "unalias",
        "umask",
        "wait",
        "getopts",
        "command",
        "type",
        "hash",
        "jobs",
        "fg",
        "bg",
        "ulimit",
        "local",
        "function",
        "select",
        "source",
        "let",
        "declare",
        "typeset",
        "builtin",
        "[[",
        // Builtins whose program of the same name behaves differently (echo's escapes).
        "echo",
        "printf",
        "test",
        "[",
        "true",
        "false",
        "kill",
        "pwd",
    };
    for (const std::string_view shellWord : kWords)
        if (word == shellWord)
            return true;
    return false;
}

// True when `command` is one simple command, judged conservatively: outside quotes there is no
// character that joins, redirects, groups or substitutes, and its first word is a plain name.
bool isPlainSimpleCommand(std::string_view command) {
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == Quote::Single) {
            quote = c == '\'' ? Quote::None : quote;
        } else if (c == '\\') {
            ++i; // the next character is taken literally, inside double quotes too
        } else if (c == '`' || (c == '$' && i + 1 < command.size() && command[i + 1] == '(')) {
            return false;
        } else if (quote == Quote::Double) {
            quote = c == '"' ? Quote::None : quote;
        } else if (c == '\'' || c == '"') {
            quote = c == '\'' ? Quote::Single : Quote::Double;
        } else if (std::string_view(";&|<>(){}\n#").find(c) != std::string_view::npos) {
            return false;
        }
    }
    if (quote != Quote::None)
        return false;
    const size_t start = command.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return false;
    const size_t end = command.find_first_of(" \t", start);
    const std::string_view first = command.substr(start, end - start);
    const bool plainName =
        first.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789_-./+") == std::string_view::npos;
    return plainName && !isShellWord(first);
}

} // namespace

std::string shellCommandLine(const std::string& filterCmd) {
    return isPlainSimpleCommand(filterCmd) ? "exec " + filterCmd : filterCmd;
}

namespace {

// Characters that the shell treats specially outside quotes: they join, redirect, group,
// substitute, expand, glob or comment. A word holding one is left to the shell.
constexpr std::string_view kShellSpecial = ";&|<>(){}$`*?[~#!=\n\r";

// Reads a single-quoted part that starts after the quote at `i`; leaves `i` on the closing quote.
bool takeSingleQuoted(std::string_view command, size_t& i, std::string& word) {
    const size_t close = command.find('\'', i + 1);
    if (close == std::string_view::npos)
        return false;
    word.append(command.substr(i + 1, close - i - 1));
    i = close;
    return true;
}

// Reads a double-quoted part that starts after the quote at `i`; leaves `i` on the closing quote.
// One that would expand ($, `) is left to the shell.
bool takeDoubleQuoted(std::string_view command, size_t& i, std::string& word) {
    for (++i; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '"')
            return true;
        if (c == '$' || c == '`')
            return false;
        if (c == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
            word += command[++i]; // the only escapes inside double quotes
            continue;
        }
        if (c == '\\' && i + 1 < command.size() && command[i + 1] == '\n')
            return false; // a line continuation
        word += c;
    }
    return false;
}

} // namespace

std::optional<std::vector<std::string>> plainWords(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            if (!takeSingleQuoted(command, i, word))
                return std::nullopt;
        } else if (c == '"') {
            if (!takeDoubleQuoted(command, i, word))
                return std::nullopt;
        } else if (c == '\\') {
            if (i + 1 >= command.size() || command[i + 1] == '\n')
                return std::nullopt;
            word += command[++i];
        } else if (kShellSpecial.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    if (words.empty() || words.front().empty() || isShellWord(words.front()))
        return std::nullopt;
    return words;
}

namespace {

// The file that execvp would run for `name`: the first executable regular file named so in a
// PATH entry (an empty entry is the current folder), or `name` itself when it holds a slash.
// Empty when there is none.
std::string searchPath(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin"; // glibc's default
    size_t start = 0;
    for (;;) {
        const size_t colon = std::min(entries.find(':', start), entries.size());
        const std::string_view dir = entries.substr(start, colon - start);
        const std::string candidate =
            (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == entries.size())
            return {};
        start = colon + 1;
    }
}

} // namespace

// The program a plain filter command names, looked up once per run: the filter starts once per
// message, and a search in the child (posix_spawnp) costs a failed execve for every PATH entry
// before the program's.
const std::string& programPath(const std::string& name) {
    static std::string cachedName, cachedPath;
    if (cachedName != name || cachedName.empty()) {
        cachedName = name;
        cachedPath = searchPath(name);
    }
    return cachedPath;
}
