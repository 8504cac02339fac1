#include "base/home_path.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace {

// Only an absolute folder is a home: a relative $HOME ("", ".") would put the file wherever the
// run happens to start, and a cron job starts in places nobody chose.
bool isAbsolute(const char* folder) {
    return folder != nullptr && folder[0] == '/';
}

} // namespace

std::optional<std::string> expandHomeWith(std::string_view path, const char* environmentHome,
                                          const char* databaseHome, std::string& error) {
    if (!path.starts_with("~/"))
        return std::string(path);
    const char* home = isAbsolute(environmentHome) ? environmentHome
                       : isAbsolute(databaseHome)  ? databaseHome
                                                   : nullptr;
    if (home == nullptr) {
        error = "cannot tell where ~/ is in " + std::string(path) +
                ": HOME is not an absolute folder and the user has no home in the password "
                "database; write the whole path";
        return std::nullopt;
    }
    std::string_view folder = home;
    // "/home/me/" and "~/pw" make "/home/me/pw", not "/home/me//pw".
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    std::string expanded(folder == "/" ? "" : folder);
    expanded.append(path.substr(1));
    return expanded;
}

std::optional<std::string> expandHome(std::string_view path, std::string& error) {
    if (!path.starts_with("~/"))
        return std::string(path);
    const char* environmentHome = std::getenv("HOME");
    // The database is asked only when $HOME will not do: it may be a network lookup.
    const char* databaseHome = nullptr;
    if (!isAbsolute(environmentHome))
        if (const passwd* entry = getpwuid(getuid()))
            databaseHome = entry->pw_dir;
    return expandHomeWith(path, environmentHome, databaseHome, error);
}
