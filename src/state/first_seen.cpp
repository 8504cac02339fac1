/*
 * Keeps, for each mailbox, a file recording the unix second at which each message uid was first
 * seen, in a folder taken from XDG_STATE_HOME or HOME. open() takes the mailbox's lock file first,
 * then reads and checks the state file: a header line, then one "SECONDS UID" line per uid. The
 * text is kept whole in names_, and entries_ points into it by offset and length, sorted by uid
 * for binary search. update() rebuilds the state from a UIDL listing, and save() writes it through
 * a temporary file that is renamed into place. save() relies on the lock taken by open() when it
 * clears leftover temporaries.
 */
#include "state/first_seen.h"

#include "state/lock_file.h"

#include "base/numbers.h"
#include "system/private_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno when called, so each caller builds the message right after the call that failed.
std::string withReason(std::string sentence) {
    return sentence + ": " + std::strerror(errno);
}

// Bytes kept as they are in a state file name; stateFileName escapes every other byte as %XX.
bool isNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("._@+-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Lowercase hex, two characters per digest byte, so 64 characters for SHA-256.
std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: a byte 0x3c gives "3c".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

// TooLarge is kept apart from Failed so open() can say why a file is refused.
enum class ReadAll { Ok, TooLarge, Failed };

// Reads all of `fd` into `text`, if it holds at most `limit` bytes. The text grows with what is
// read, not to the limit at once: a file of 8 MB costs 8 MB.
ReadAll readAll(int fd, size_t limit, std::string& text) {
    char chunk[64 * 1024];
    for (;;) {
        // A read may return less than asked; only a return of 0 (end of file) ends the loop.
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadAll::Failed;
        if (n == 0)
            return ReadAll::Ok;
        // Checked before appending, so `text` never passes `limit`: with a limit of 10 and 8 bytes
        // held, a chunk of 3 returns TooLarge. A file of exactly `limit` bytes is read whole.
        if (text.size() + static_cast<size_t>(n) > limit)
            return ReadAll::TooLarge;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// Loops because write may take only part of the bytes; a return of 0 counts as failure so the loop
// cannot spin.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A temporary file, removed when this goes unless it was renamed into place.
struct TemporaryFile {
    std::string path;
    Descriptor fd;
    // Set once the rename succeeded; the destructor then leaves the path alone.
    bool renamed = false;
    // Unlinks only when the file was created: after a failed mkostemp, `path` names no file of
    // ours.
    ~TemporaryFile() {
        if (fd.isOpen() && !renamed)
            unlink(path.c_str());
    }
};

// The length of the random part mkostemp puts in place of "XXXXXX".
constexpr size_t kTemporarySuffixLength = 6;

// Whether `name` is one of the temporary files save() makes for the state file `base`:
// "BASE.tmp-" and six letters or digits.
bool isTemporaryOf(std::string_view name, std::string_view base) {
    // For base "a.state", "a.state.tmp-Ab3x9Z" matches, while "a.state.tmp-Ab3x9" (five letters)
    // does not.
    const std::string prefix = std::string(base) + ".tmp-";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporarySuffixLength)
        return false;
    const std::string_view suffix = name.substr(prefix.size());
    return std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files of the state file `path` that a run ended mid-save (a SIGKILL, a
// power cut) left in `dir`: only regular files of save()'s own name pattern, and only while this
// run holds the mailbox's lock, so that none is another run's file being written.
void removeLeftovers(const std::string& dir, const std::string& path) {
    // The part after the last slash; with no slash, rfind gives npos, npos + 1 wraps to 0, and the
    // whole path is taken.
    const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
    const Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        return;
    // A duplicate goes to fdopendir because closedir closes the descriptor it was given, while
    // `folder` must stay open for fstatat and unlinkat below.
    Descriptor forListing(fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = forListing.isOpen() ? fdopendir(forListing.get()) : nullptr;
    if (listing == nullptr)
        return;
    forListing.release(); // closedir closes it
    // Names are gathered first and removed only after closedir, so nothing is unlinked while
    // readdir walks the folder.
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(listing))
        if (isTemporaryOf(entry->d_name, base))
            leftovers.emplace_back(entry->d_name);
    closedir(listing);
    for (const std::string& name : leftovers) {
        struct stat status {};
        // With AT_SYMLINK_NOFOLLOW a symbolic link of a matching name is judged as a link, not a
        // regular file, and is left in place.
        if (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            unlinkat(folder.get(), name.c_str(), 0);
    }
}

} // namespace

std::optional<std::string> stateDirFrom(const char* xdgStateHome, const char* home,
                                        std::string& error) {
    // Only an absolute path counts; an empty or relative XDG_STATE_HOME falls through to HOME, as
    // the XDG base directory rules require.
    if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
        return std::string(xdgStateHome) + "/mailbroom";
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/mailbroom";
    error = "no folder for the first-seen state: neither XDG_STATE_HOME nor HOME names one "
            "(an absolute path); give one with --state-dir";
    return std::nullopt;
}

std::optional<std::string> defaultStateDir(std::string& error) {
    return stateDirFrom(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), error);
}

std::string stateFileName(std::string_view mailbox) {
    std::string name;
    // Stops once the name has passed kMaxEscapedNameBytes; the rest need not be escaped, since the
    // hashed name replaces it.
    for (size_t i = 0; i < mailbox.size() && name.size() <= kMaxEscapedNameBytes; ++i) {
        const auto c = static_cast<unsigned char>(mailbox[i]);
        if (isNameByte(c) && !(i == 0 && c == '.')) {
            name += static_cast<char>(c);
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        name += '%';
        name += kHex[c >> 4];
        name += kHex[c & 0xF];
    }
    // The name is empty only for an empty mailbox; both that case and an overlong name get the
    // hashed name.
    if (name.empty() || name.size() > kMaxEscapedNameBytes)
        name = "sha256=" + sha256Hex(mailbox);
    return name + ".state";
}

// Returns Busy when another run holds the lock, and Ok with no entries when no state file exists
// yet.
FirstSeenState::Opened FirstSeenState::open(const std::string& dir, std::string_view mailbox,
                                            FirstSeenState& out, std::string& error) {
    if (dir.empty()) {
        error = "the state folder is named by an empty path";
        return Opened::Failed;
    }
    if (!makePrivateFolders(dir, "the state folder", error))
        return Opened::Failed;
    FirstSeenState state;
    state.dir_ = dir;
    state.path_ = dir + "/" + stateFileName(mailbox);
    // Drops the six bytes of ".state" that stateFileName always appends, so "x.state" gets the
    // lock "x.lock" beside it.
    const std::string lockPath = state.path_.substr(0, state.path_.size() - 6) + ".lock";
    if (!openLockFile(lockPath, state.lock_, error))
        return Opened::Failed;
    switch (tryLock(state.lock_, lockPath, error)) {
    case LockTry::Held:
        break;
    case LockTry::Busy:
        error = "another run is using the first-seen state of this mailbox (" + lockPath + ")";
        return Opened::Busy;
    case LockTry::Failed:
        return Opened::Failed;
    }
    // Not following a link, and not waiting on a pipe: either is refused below.
    const Descriptor file(
        ::open(state.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const std::string named = "the first-seen state file " + state.path_;
    const std::string moveAway = "; move it away to start afresh (every message is then dated "
                                 "from that run)";
    // No file yet: a first run, which starts with an empty state that still holds the lock.
    if (!file.isOpen() && errno == ENOENT) {
        out = std::move(state);
        return Opened::Ok;
    }
    if (!file.isOpen()) {
        error = errno == ELOOP ? named + " is a symbolic link" + moveAway
                               : withReason("cannot open " + named);
        return Opened::Failed;
    }
    if (!isPrivateFile(file.get(), "the first-seen state file", state.path_,
                       PrivateFileKinds::RegularOnly, error))
        return Opened::Failed;
    // A file too large is refused without reading a byte of it (one that grows while read, too).
    struct stat status {};
    if (fstat(file.get(), &status) != 0) {
        error = withReason("cannot read " + named);
        return Opened::Failed;
    }
    std::string text;
    ReadAll read = ReadAll::TooLarge;
    // st_size is checked first; readAll still stops at kMaxStateFileBytes, which catches a file
    // that grew after fstat.
    if (static_cast<size_t>(status.st_size) <= kMaxStateFileBytes) {
        text.reserve(static_cast<size_t>(status.st_size));
        read = readAll(file.get(), kMaxStateFileBytes, text);
    }
    if (read != ReadAll::Ok) {
        error = read == ReadAll::TooLarge
                    ? named + " is larger than " + std::to_string(kMaxStateFileBytes) +
                          " bytes, more than this program writes" + moveAway
                    : withReason("cannot read " + named);
        return Opened::Failed;
    }
    std::string problem;
    if (!state.parse(std::move(text), problem)) {
        error = named + " is not as this program writes it (" + problem + ")" + moveAway;
        return Opened::Failed;
    }
    out = std::move(state);
    return Opened::Ok;
}

// Reads the file's text as save() writes it, into names_ (the text itself) and entries_.
bool FirstSeenState::parse(std::string text, std::string& problem) {
    // The message shows the header without its last byte.
    if (!std::string_view(text).starts_with(kFirstSeenHeader)) {
        problem = "line 1 is not \"" +
                  std::string(kFirstSeenHeader.substr(0, kFirstSeenHeader.size() - 1)) + "\"";
        return false;
    }
    // names_ keeps the whole text, header included; entries refer to uids by offset into it, so no
    // uid is copied.
    names_ = std::move(text);
    const std::string_view all(names_);
    size_t lineNumber = 1;
    auto fail = [&](std::string_view what) {
        problem = "line " + std::to_string(lineNumber) + ": " + std::string(what);
        return false;
    };
    for (size_t at = kFirstSeenHeader.size(); at < all.size();) {
        ++lineNumber;
        const size_t end = all.find('\n', at);
        // The last line must end with a line feed, so a file cut off mid-line is refused.
        if (end == std::string_view::npos)
            return fail("no line end, the file is cut short");
        const std::string_view line = all.substr(at, end - at);
        const size_t space = line.find(' ');
        // For the line "42 abc": seen is 42, and the uid "abc" starts 3 bytes into the line,
        // length 3.
        const auto seen = space == std::string_view::npos
                              ? std::nullopt
                              : parseStrictNumber(line.substr(0, space), 0, kMaxFirstSeenTime);
        if (!seen)
            return fail("no time (unix seconds up to the year 9999) before a blank");
        const std::string_view uid = line.substr(space + 1);
        if (!isValidUid(uid))
            return fail("not one uid of 1 to 70 printable characters after the time");
        entries_.push_back(
            {*seen, static_cast<uint32_t>(at + space + 1), static_cast<uint32_t>(uid.size())});
        at = end + 1;
    }
    // Sorting by uid lets recorded() search with lower_bound and puts repeated uids next to each
    // other for adjacent_find.
    sortEntries();
    const auto repeated = std::adjacent_find(
        entries_.begin(), entries_.end(),
        [this](const Entry& a, const Entry& b) { return nameOf(a) == nameOf(b); });
    if (repeated != entries_.end()) {
        problem = "the uid " + std::string(nameOf(*repeated)) + " is recorded twice";
        return false;
    }
    return true;
}

void FirstSeenState::sortEntries() {
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });
}

// Needs entries_ sorted by uid, as parse() and update() leave it.
std::optional<std::time_t> FirstSeenState::recorded(std::string_view uid) const {
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), uid,
                         [this](const Entry& e, std::string_view key) { return nameOf(e) < key; });
    if (found == entries_.end() || nameOf(*found) != uid)
        return std::nullopt;
    return static_cast<std::time_t>(found->seen);
}

// dates[n - 1] belongs to message n; a message with an empty uid keeps no date. Uids not in the
// listing drop out of the state.
std::vector<std::optional<std::time_t>> FirstSeenState::update(const UidlListing& listing,
                                                               std::time_t now) {
    std::vector<std::optional<std::time_t>> dates(static_cast<size_t>(listing.count()));
    // A clock set before 1970 or past the year 9999 would write a file that cannot be read back.
    now = std::clamp<std::time_t>(now, 0, kMaxFirstSeenTime);
    // The listing's uids, in a state of their own, dated by this one or by `now`.
    FirstSeenState fresh;
    for (int n = 1; n <= listing.count(); ++n) {
        const std::string_view uid = listing.uid(n);
        if (uid.empty())
            continue;
        const std::optional<std::time_t> seen = recorded(uid);
        // The offset is names_' size before the append; uids are joined without separators, since
        // each entry holds its own offset and length.
        fresh.entries_.push_back({seen.value_or(now), static_cast<uint32_t>(fresh.names_.size()),
                                  static_cast<uint32_t>(uid.size())});
        fresh.names_.append(uid);
        dates[static_cast<size_t>(n - 1)] = seen.value_or(now);
    }
    fresh.sortEntries();
    const auto shared = std::adjacent_find(
        fresh.entries_.begin(), fresh.entries_.end(),
        [&fresh](const Entry& a, const Entry& b) { return fresh.nameOf(a) == fresh.nameOf(b); });
    if (shared != fresh.entries_.end())
        return std::vector<std::optional<std::time_t>>(dates.size());
    names_ = std::move(fresh.names_);
    entries_ = std::move(fresh.entries_);
    return dates;
}

bool FirstSeenState::save(std::string& error) const {
    std::string content(kFirstSeenHeader);
    // About 24 bytes per line for the time, the blank and the line feed, plus the uids; only an
    // estimate.
    content.reserve(kFirstSeenHeader.size() + entries_.size() * 24 + names_.size());
    for (const Entry& entry : entries_) {
        content += std::to_string(entry.seen);
        content += ' ';
        content += nameOf(entry);
        content += '\n';
    }
    // Runs while open()'s lock is held, so no temporary it removes is another run's file being
    // written.
    removeLeftovers(dir_, path_);
    TemporaryFile temporary;
    temporary.path = path_ + ".tmp-XXXXXX";
    // mkostemp fills in the XXXXXX inside temporary.path, which then names the new file.
    temporary.fd.reset(mkostemp(temporary.path.data(), O_CLOEXEC)); // O_EXCL, mode 0600
    if (!temporary.fd.isOpen()) {
        error = withReason("cannot create a new state file in " + dir_);
        return false;
    }
    // fsync before the rename: after a crash the renamed file holds the whole content, not part of
    // it.
    if (fchmod(temporary.fd.get(), 0600) != 0 || !writeAll(temporary.fd.get(), content) ||
        fsync(temporary.fd.get()) != 0) {
        error = withReason("cannot write the new state file " + temporary.path);
        return false;
    }
    // rename replaces path_ in one step: a reader sees either the old file or the new one whole.
    if (rename(temporary.path.c_str(), path_.c_str()) != 0) {
        error = withReason("cannot put the new state file in place of " + path_);
        return false;
    }
    temporary.renamed = true;
    // The rename itself lasts only once the folder is on disk.
    const Descriptor folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place when this fails; only its survival of a crash is in doubt.
    if (!folder.isOpen() || fsync(folder.get()) != 0) {
        error = withReason("wrote " + path_ + " but cannot flush its folder to disk");
        return false;
    }
    return true;
}
