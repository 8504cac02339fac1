// First-seen state: when this program first saw each message of a mailbox, by the message's
// unique id (RFC 1939, section 7, UIDL), for --older-than with --age-from=first-seen. One file
// per mailbox in a state folder, written whole and atomically after each run; a run holds an
// exclusive lock on it from open to the end, so that two runs on one mailbox never mix their
// times. A file this program cannot read as it writes them is refused and left as it is, for the
// user to look at.
//
// The file: a first line naming the format, then one line per uid, in the order of the uids'
// bytes:
//     mailbroom first-seen 1
//     <unix seconds> <uid>
#pragma once

#include "state/uidl_listing.h"
#include "system/descriptor.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The state file's first line (with its line feed): the format and its version.
constexpr std::string_view kFirstSeenHeader = "mailbroom first-seen 1\n";

// The latest time a state file may record: the last second of the year 9999. No clock reaches it;
// a larger number is a corrupt file, not a time.
constexpr long long kMaxFirstSeenTime = 253402300799;

// The largest state file read: a line for each of kMaxUidlMessages uids of the longest kind with
// the latest time, so that every file this program writes can be read back. Anything larger was
// not written by it, and is refused before a byte of it is read.
constexpr size_t kMaxStateLineBytes = 12 + 1 + kMaxUidBytes + 1; // "<time> <uid>\n"
constexpr size_t kMaxStateFileBytes =
    kFirstSeenHeader.size() + size_t{kMaxUidlMessages} * kMaxStateLineBytes;

// The longest file name made by escaping a mailbox's name; a longer one is replaced by a hash.
// NAME_MAX is 255 bytes, and the lock and temporary files add a suffix of up to 11.
constexpr size_t kMaxEscapedNameBytes = 200;

// Where state files go when --state-dir is not given: $XDG_STATE_HOME/mailbroom when that is set
// and absolute (XDG Base Directory), else $HOME/.local/state/mailbroom when HOME is. Nullopt,
// with a sentence in `error`, when neither is set and absolute.
std::optional<std::string> defaultStateDir(std::string& error);

// The same, from the two variables' values (nullptr: not set).
std::optional<std::string> stateDirFrom(const char* xdgStateHome, const char* home,
                                        std::string& error);

// The state file's name (without a folder) for `mailbox`, as the caller names it (e.g.
// "user@host:port"). Every byte outside [A-Za-z0-9._@+-] is written as %XX, as is a leading '.',
// so the name never leaves the folder nor hides in it; a name that would pass
// kMaxEscapedNameBytes is "sha256=" and the hex SHA-256 of `mailbox` instead ('=' is never left
// by escaping, so the two kinds never meet). Either way ".state" follows. `mailbox` is
// untrusted: a user name may hold '/', "..", NUL, anything.
std::string stateFileName(std::string_view mailbox);

class FirstSeenState {
  public:
    enum class Opened {
        Ok,     // the state is read (empty when there was no file) and locked
        Busy,   // another run holds the lock on this mailbox's state
        Failed, // see `error`: a folder or file that cannot be used, or a file refused
    };

    // Opens the state of `mailbox` in the folder `dir`, creating the folder (mode 0700, parents
    // too) when missing, and takes an exclusive lock on it (a sibling file, "<name>.lock", which
    // stays), held until `out` is destroyed. Reads the state file, if there is one: it must be
    // ours and private (isPrivateFile), a regular file (not a link), at most kMaxStateFileBytes,
    // and read as this program writes it; otherwise Failed with a sentence that names the file and
    // what to do, and the file is left untouched. The file is untrusted.
    static Opened open(const std::string& dir, std::string_view mailbox, FirstSeenState& out,
                       std::string& error);

    // Dates the messages of `listing`: for message n at [n - 1], the time recorded for its uid,
    // or `now` for a uid not recorded (it is first seen now); nullopt for a message with no uid.
    // The state then holds exactly the listing's uids: those gone from the mailbox are dropped. A
    // listing with two messages sharing a uid dates nothing and leaves the state as it was.
    // The vector has listing.count() entries; the messages above have no uid.
    std::vector<std::optional<std::time_t>> update(const UidlListing& listing, std::time_t now);

    // Writes the state to its file atomically: a new file (mode 0600) in the same folder, written,
    // flushed to disk and renamed over the old one, and the folder flushed. False, with a sentence
    // in `error`, when it could not; the new file is then removed and the old one stays.
    bool save(std::string& error) const;

    // How many uids the state holds.
    size_t size() const { return entries_.size(); }

    // The time recorded for `uid`, if any.
    std::optional<std::time_t> recorded(std::string_view uid) const;

  private:
    struct Entry {
        int64_t seen;
        uint32_t offset; // of the uid in names_
        uint32_t length;
    };
    std::string_view nameOf(const Entry& entry) const {
        return std::string_view(names_).substr(entry.offset, entry.length);
    }
    bool parse(std::string text, std::string& problem);
    void sortEntries();

    std::string dir_;
    std::string path_;
    Descriptor lock_;
    std::string names_;          // the uids' bytes, each entry's at its offset
    std::vector<Entry> entries_; // sorted by uid
};
