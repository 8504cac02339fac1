// What the program says of its own command line: the usage text (word for word as it has always
// been), --help, and the pointer to it that ends every refusal of the command line.
#pragma once

#include <string>
#include <string_view>

// A refusal of the command line as it is said: the reason `why`, then where the whole story is,
// " (see --help)" (unless `why` ends with it already).
std::string withHelpPointer(std::string_view why);

// Writes the usage text to standard error and returns kExitUsage.
int usage(const char* programName);

// Writes --help's text to standard output: the usage text's first two lines, each flag (-ePROG
// said plainly), the long options, the server syntax and the exit statuses, in 80 columns.
void printHelp(const char* programName);
