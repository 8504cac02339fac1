// The shell's words, as far as a filter command needs them: whether /bin/sh would do nothing with
// the command but run one external program with its arguments, so that the program can be started
// straight from the words, and where that program lies on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command line that the shell runs for `filterCmd`. A plain simple command (one command with
// its arguments: no list, pipeline, redirection, compound command, substitution, assignment or
// builtin) gets "exec " in front, so that the shell becomes the command instead of starting it
// as a second process: bash does the same on its own, dash does not. The command, its arguments,
// their expansions and its exit status stay the same. Anything else is returned unchanged.
// `filterCmd` comes from the user.
std::string shellCommandLine(const std::string& filterCmd);

// The words of `filterCmd` when the shell would do nothing with it but run one external program
// with those arguments: blanks between words, single quotes, double quotes and backslashes only,
// nothing that could expand, glob, redirect, join or substitute, and a first word that is neither
// a reserved word nor a builtin. Nullopt for anything else, which is left to the shell.
// `filterCmd` comes from the user.
std::optional<std::vector<std::string>> plainWords(std::string_view filterCmd);

// The file that execvp would run for `name` (the first executable regular file named so in a
// PATH entry, or `name` itself when it holds a slash), looked up once for as long as `name` stays
// the same: the filter starts once per message. Empty when there is none. `name` comes from the
// user.
const std::string& programPath(const std::string& name);
