// Private files: the files that hold or name a password (the password file, the accounts file)
// are held to the rules ssh holds a key to, checked on the open file so that it cannot be swapped
// between the check and the read.
#pragma once

#include <string>
#include <string_view>

// What may stand where a private file is named.
enum class PrivateFileKinds {
    RegularOnly,     // a regular file
    RegularOrStream, // also a pipe or a character device (`<(pass show mail)`, /dev/stdin, a
                     // terminal), which carries the bytes without storing them
};

// Checks the open file `fd`: it belongs to us (or root), since whoever owns it may change what it
// says; it is of a kind `kinds` allows; and a regular file is not open to group or others (a
// stream is not checked for its mode). Otherwise false, with a sentence in `error` naming
// `what` ("the password file") and `path` and, for the mode, the chmod that mends it. The file
// and `path` are untrusted.
bool isPrivateFile(int fd, std::string_view what, const std::string& path, PrivateFileKinds kinds,
                   std::string& error);
