/*
 * Keeps a mailbox's OAuth 2.0 tokens in a file beside its state file: a header line, a refresh
 * line, and optionally an access line carrying its expiry time. readTokenFile opens without
 * following links, checks the file is private and regular, reads at most kMaxTokenFileBytes into a
 * Secret and parses it strictly with parseTokens. writeTokenFile builds the same text, writes it
 * to a fresh temporary file, syncs it, renames it over the old one and then syncs the folder. A
 * file that differs in any way from what writeTokenFile writes is refused.
 */
#include "oauth2/token_store.h"

#include "base/numbers.h"
#include "oauth2/oauth2_reply.h"
#include "state/first_seen.h"
#include "state/lock_file.h"
#include "system/descriptor.h"
#include "system/private_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno as it stands, so it has to be called straight after the call that failed.
std::string withReason(const std::string& sentence) {
    return sentence + ": " + std::strerror(errno);
}

// Takes the line at `at` of `text` (without its line feed), moving `at` past it; false at the
// end or for a last line with no line feed.
bool nextLine(std::string_view text, size_t& at, std::string_view& line) {
    // A last line without its line feed is refused: for "a\nb" with at 2 no line feed follows, so
    // the result is false.
    const size_t end = text.find('\n', at);
    if (at >= text.size() || end == std::string_view::npos)
        return false;
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
}

// Reads the text of the file as writeTokenFile writes it; why not in `problem`.
bool parseTokens(std::string_view text, StoredTokens& out, std::string& problem) {
    if (!text.starts_with(kTokenFileHeader)) {
        problem = "line 1 is not \"" +
                  std::string(kTokenFileHeader.substr(0, kTokenFileHeader.size() - 1)) + "\"";
        return false;
    }
    size_t at = kTokenFileHeader.size();
    std::string_view line;
    constexpr std::string_view kRefresh = "refresh ", kAccess = "access ";
    if (!nextLine(text, at, line) || !line.starts_with(kRefresh) ||
        !isVisibleToken(line.substr(kRefresh.size()))) {
        problem = "line 2 is not a refresh token";
        return false;
    }
    out.refresh.assign(line.substr(kRefresh.size()));
    // A file that ends after the refresh line holds no cached access token.
    if (at == text.size())
        return true;
    if (!nextLine(text, at, line) || at != text.size() || !line.starts_with(kAccess)) {
        problem = "line 3 is not a cached access token, or more follows";
        return false;
    }
    line.remove_prefix(kAccess.size());
    const size_t space = line.find(' ');
    // "access 1700000000 abc" gives the time 1700000000 and the token "abc". With no space the
    // time is empty, and the short-circuit below skips the token check.
    const auto expires = space == std::string_view::npos
                             ? std::nullopt
                             : parseStrictNumber(line.substr(0, space), 0, kMaxFirstSeenTime);
    if (!expires || !isB64Token(line.substr(space + 1))) {
        problem = "line 3 is not a time and an access token";
        return false;
    }
    out.access.assign(line.substr(space + 1));
    out.accessExpires = static_cast<std::time_t>(*expires);
    return true;
}

} // namespace

std::string tokenFileName(std::string_view mailbox) {
    std::string name = stateFileName(mailbox);
    constexpr std::string_view kStateSuffix = ".state";
    // stateFileName must end in ".state": "x.state" becomes "x.oauth2".
    name.resize(name.size() - kStateSuffix.size());
    return name + ".oauth2";
}

TokenFileRead readTokenFile(const std::string& path, StoredTokens& out, std::string& error) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO,
    // which isPrivateFile then refuses as not regular.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.isOpen()) {
        // Only a file that does not exist counts as Missing; any other failure to open is Failed.
        if (errno == ENOENT)
            return TokenFileRead::Missing;
        error = withReason("cannot open the token file " + path);
        return TokenFileRead::Failed;
    }
    if (!isPrivateFile(file.get(), "the token file", path, PrivateFileKinds::RegularOnly, error))
        return TokenFileRead::Failed;
    Secret text;
    text.reserve(kMaxTokenFileBytes + 1);
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The stack chunk has held token bytes, so it is wiped on every way out of the loop.
            explicit_bzero(chunk, sizeof chunk);
            error = withReason("cannot read the token file " + path);
            return TokenFileRead::Failed;
        }
        if (n == 0)
            break;
        // The size is checked before the append, so text never grows past kMaxTokenFileBytes.
        if (text.size() + static_cast<size_t>(n) > kMaxTokenFileBytes) {
            explicit_bzero(chunk, sizeof chunk);
            error = "the token file " + path + " is larger than this program writes one";
            return TokenFileRead::Failed;
        }
        text.append(std::string_view(chunk, static_cast<size_t>(n)));
    }
    explicit_bzero(chunk, sizeof chunk);
    std::string problem;
    StoredTokens tokens;
    // Parsing into a local object leaves out untouched when the file is refused.
    if (!parseTokens(text.view(), tokens, problem)) {
        error = "the token file " + path + " is not as this program writes it (" + problem +
                "): remove it and run --oauth2-login again";
        return TokenFileRead::Failed;
    }
    out = std::move(tokens);
    return TokenFileRead::Ok;
}

bool writeTokenFile(const std::string& dir, const std::string& path, const StoredTokens& tokens,
                    std::string& error) {
    if (!makePrivateFolders(dir, "the state folder", error))
        return false;
    Secret content;
    content.reserve(kMaxTokenFileBytes);
    content.append(kTokenFileHeader);
    content.append("refresh ");
    content.append(tokens.refresh.view());
    content.append("\n");
    if (!tokens.access.empty()) {
        content.append("access " + std::to_string(tokens.accessExpires) + " ");
        content.append(tokens.access.view());
        content.append("\n");
    }
    std::string temporary = path + ".tmp-XXXXXX";
    Descriptor file(mkostemp(temporary.data(), O_CLOEXEC)); // O_EXCL, mode 0600
    if (!file.isOpen()) {
        error = withReason("cannot create a new token file in " + dir);
        return false;
    }
    // The mode is set outright, and a failed fchmod counts as a failed write.
    bool written = fchmod(file.get(), 0600) == 0;
    // The loop resumes after short writes; a write returning 0 ends it as a failure rather than
    // spinning.
    for (size_t at = 0; written && at < content.size();) {
        const ssize_t n = write(file.get(), content.data() + at, content.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        at += written ? static_cast<size_t>(n) : 0;
    }
    // The data is synced before the rename, so the old file stays in place until a complete new
    // one replaces it. On any failure the temporary file is removed.
    if (!written || fsync(file.get()) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        error = withReason("cannot write the token file " + path);
        unlink(temporary.c_str());
        return false;
    }
    // The file is closed before the folder is synced.
    file.reset();
    // The rename itself lasts only once the folder is on disk.
    const Descriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen() || fsync(folder.get()) != 0) {
        error = withReason("wrote " + path + " but cannot flush its folder to disk");
        // The new file is already in place when this fails; the caller still gets false and the
        // error.
        return false;
    }
    return true;
}
