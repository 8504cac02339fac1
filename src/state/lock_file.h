// Lock files and the private folders they live in: the first-seen state and the mailbox lock each
// hold a run's claim on a mailbox with flock(2) on a file of their own.
#pragma once

#include "system/descriptor.h"

#include <string>
#include <string_view>

// Creates `dir` and the folders above it that are missing, each private to us (0700); a folder
// that exists is taken as it is. False, with a sentence naming `what` ("the state folder") in
// `error`, when one cannot be created or `dir` is not a folder. `dir` is untrusted.
bool makePrivateFolders(const std::string& dir, std::string_view what, std::string& error);

// Opens the lock file `path`, created 0600 when missing, close-on-exec (a filter or password
// command left running must not hold the lock) and never through a link (another user's link in a
// shared folder must not make us create or lock a file of their choosing). False, with a
// sentence in `error`, when it cannot.
bool openLockFile(const std::string& path, Descriptor& file, std::string& error);

enum class LockTry {
    Held,   // the exclusive lock is ours until `file` is closed
    Busy,   // another holds it
    Failed, // flock failed otherwise (said in `error`)
};

// Tries once for an exclusive flock on `file` (the lock file at `path`), without waiting.
LockTry tryLock(const Descriptor& file, const std::string& path, std::string& error);
