/*
 * Checks a descriptor that is already open, using fstat, so the verdict holds for the very file
 * that is read next. The owner is checked first, for every kind, and must be the effective user or
 * root. Pipes and character devices pass without any mode check when allowed; anything else must
 * be a regular file with no group or other bits set.
 */
#include "system/private_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

bool isPrivateFile(int fd, std::string_view what, const std::string& path, PrivateFileKinds kinds,
                   std::string& error) {
    const std::string named = std::string(what) + " " + path;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = "cannot read " + named + ": " + std::strerror(errno);
        return false;
    }
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        error = named + " belongs to another user (uid " + std::to_string(status.st_uid) +
                "); use a file of your own";
        return false;
    }
    const bool stream = S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode);
    if (stream && kinds == PrivateFileKinds::RegularOrStream)
        return true;
    if (!S_ISREG(status.st_mode)) {
        error = named + (kinds == PrivateFileKinds::RegularOrStream
                             ? " is not a regular file, a pipe or a character device"
                             : " is not a regular file");
        return false;
    }
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        // Example: a file of mode 0644 prints as "0644"; four octal digits and the NUL fit in the
        // eight bytes.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        error = named + " can be read or written by group or others (mode " + mode +
                "); make it private with: chmod 600 " + path;
        return false;
    }
    return true;
}
