// The first-seen state: a file per mailbox that dates each uid by the run that first saw it. A
// file this program did not write is refused and kept byte for byte; a file it wrote reads back
// the same; runs keep the times of uids still there and drop the rest; one run at a time holds a
// mailbox's state; the file's name never leaves its folder.
#include "state/first_seen.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kMailbox = "alice@pop.example.org:110";

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A listing that gives message n the uid uids[n - 1] ("" for none).
UidlListing listingOf(const std::vector<std::string>& uids) {
    UidlListing listing;
    for (size_t i = 0; i < uids.size(); ++i)
        if (!uids[i].empty())
            listing.add(static_cast<int>(i) + 1, uids[i]);
    return listing;
}

// The names of the files in `dir`, to see that nothing is left behind.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One run: open, date the listing at `now`, save. The dates, or an empty vector on failure.
std::vector<std::optional<std::time_t>> run(const std::string& dir,
                                            const std::vector<std::string>& uids, std::time_t now) {
    FirstSeenState state;
    std::string error;
    EXPECT_EQ(FirstSeenState::open(dir, kMailbox, state, error), FirstSeenState::Opened::Ok)
        << error;
    auto dates = state.update(listingOf(uids), now);
    EXPECT_TRUE(state.save(error)) << error;
    return dates;
}

} // namespace

TEST(FirstSeenState, RefusesAFileItDidNotWriteAndKeepsIt) {
    const std::string h(kFirstSeenHeader);
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* says; // a part of the error
    };
    const Case cases[] = {
        // Empty: not even the header (a `touch` of the file).
        {"empty", "", 0600, "line 1"},
        // A later version of the format, which this program cannot know how to read.
        {"version", "mailbroom first-seen 2\n1 a\n", 0600, "line 1"},
        // The header without its line end.
        {"header cut", "mailbroom first-seen 1", 0600, "line 1"},
        // A last line without its line end: a file cut short.
        {"cut short", h + "1700000000 a\n1700000001 b", 0600, "line 3: no line end"},
        // No blank between the time and the uid.
        {"no blank", h + "1700000000abc\n", 0600, "line 2: no time"},
        // A blank line.
        {"blank line", h + "1700000000 a\n\n", 0600, "line 3: no time"},
        // A negative time, and one with a sign.
        {"negative", h + "-5 a\n", 0600, "line 2: no time"},
        {"plus", h + "+5 a\n", 0600, "line 2: no time"},
        // A time past the last second of the year 9999, and one past the range of long.
        {"year 10000", h + "253402300800 a\n", 0600, "line 2: no time"},
        {"overflow", h + "99999999999999999999999 a\n", 0600, "line 2: no time"},
        // Uids RFC 1939 does not allow: 71 characters, a blank inside, none at all, a NUL, a
        // byte above 0x7E, and a carriage return (a CRLF line end is not what is written).
        {"long uid", h + "1 " + std::string(71, 'u') + "\n", 0600, "line 2: not one uid"},
        {"two words", h + "1 a b\n", 0600, "line 2: not one uid"},
        {"no uid", h + "1 \n", 0600, "line 2: not one uid"},
        {"NUL", h + "1 a" + std::string(1, '\0') + "b\n", 0600, "line 2: not one uid"},
        {"8-bit", h + "1 caf\xc3\xa9\n", 0600, "line 2: not one uid"},
        {"CRLF", h + "1 a\r\n", 0600, "line 2: not one uid"},
        // One uid recorded twice: which time is its own cannot be told.
        {"repeated", h + "1 a\n2 b\n3 a\n", 0600, "the uid a is recorded twice"},
        // A well-formed file that others may read: not private.
        {"mode 644", h + "1 a\n", 0644, "chmod 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("first-seen");
        const std::string path = dir.write(stateFileName(kMailbox), c.content, c.mode);
        FirstSeenState state;
        std::string error;
        EXPECT_EQ(FirstSeenState::open(dir.path(), kMailbox, state, error),
                  FirstSeenState::Opened::Failed);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(readFile(path), c.content);
        EXPECT_EQ(modeOf(path), c.mode);
        // A run that is refused can be retried at once: nothing holds the lock.
        EXPECT_EQ(FirstSeenState::open(dir.path(), kMailbox, state, error),
                  FirstSeenState::Opened::Failed);
    }
}

TEST(FirstSeenState, RefusesWhatIsNotARegularFileOrTooLarge) {
    ScratchDir dir("first-seen");
    const std::string path = dir.path() + "/" + stateFileName(kMailbox);
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Case cases[] = {
        // A link, even to a good file: the rename would replace the link, not its target.
        {"link",
         [&] {
             dir.write("target", std::string(kFirstSeenHeader));
             symlink((dir.path() + "/target").c_str(), path.c_str());
         },
         "symbolic link"},
        // A folder in the file's place.
        {"folder", [&] { mkdir(path.c_str(), 0700); }, "not a regular file"},
        // A pipe: refused at once, not waited on.
        {"pipe", [&] { mkfifo(path.c_str(), 0600); }, "not a regular file"},
        // One byte more than the largest file this program writes (a sparse file: the size is
        // refused before anything is read).
        {"too large",
         [&] {
             dir.write(stateFileName(kMailbox), std::string(kFirstSeenHeader));
             EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(kMaxStateFileBytes + 1)), 0);
         },
         "is larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        FirstSeenState state;
        std::string error;
        EXPECT_EQ(FirstSeenState::open(dir.path(), kMailbox, state, error),
                  FirstSeenState::Opened::Failed);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        std::filesystem::remove(path);
    }
}

TEST(FirstSeenState, WritesAFileThatReadsBackTheSame) {
    ScratchDir dir("first-seen");
    const std::string longest(kMaxUidBytes, '~');
    {
        FirstSeenState state;
        std::string error;
        ASSERT_EQ(FirstSeenState::open(dir.path(), kMailbox, state, error),
                  FirstSeenState::Opened::Ok)
            << error;
        EXPECT_EQ(state.size(), 0u); // no file: an empty state
        state.update(listingOf({"zeta", "", "!", longest}), kMaxFirstSeenTime);
        ASSERT_TRUE(state.save(error)) << error;
    }
    const std::string path = dir.path() + "/" + stateFileName(kMailbox);
    // Sorted by the uids' bytes; the message without a uid is not recorded.
    EXPECT_EQ(readFile(path), std::string(kFirstSeenHeader) + "253402300799 !\n" +
                                  "253402300799 zeta\n" + "253402300799 " + longest + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
    // Only the state and its lock: no temporary file is left.
    const std::string name = stateFileName(kMailbox);
    const std::string lock = name.substr(0, name.size() - 6) + ".lock";
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{lock, name}));
    FirstSeenState again;
    std::string error;
    ASSERT_EQ(FirstSeenState::open(dir.path(), kMailbox, again, error), FirstSeenState::Opened::Ok)
        << error;
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(again.recorded("zeta"), kMaxFirstSeenTime);
    EXPECT_EQ(again.recorded(longest), kMaxFirstSeenTime);
    EXPECT_EQ(again.recorded("zet"), std::nullopt);
}

TEST(FirstSeenState, KeepsTheFirstSightingAndDropsWhatIsGone) {
    ScratchDir dir("first-seen");
    using Dates = std::vector<std::optional<std::time_t>>;
    // The first run sees every uid for the first time; message 3 has none and is never dated.
    EXPECT_EQ(run(dir.path(), {"a", "b", "", "c"}, 1000), (Dates{1000, 1000, std::nullopt, 1000}));
    // "a" was deleted and "d" arrived: the others keep their first sighting.
    EXPECT_EQ(run(dir.path(), {"b", "c", "d"}, 2000), (Dates{1000, 1000, 2000}));
    // "a" is gone from the file; were it to come back, it would be seen anew.
    EXPECT_EQ(run(dir.path(), {"d", "a", "c"}, 3000), (Dates{2000, 3000, 1000}));
    EXPECT_EQ(readFile(dir.path() + "/" + stateFileName(kMailbox)),
              std::string(kFirstSeenHeader) + "3000 a\n1000 c\n2000 d\n");
}

TEST(FirstSeenState, AListingWithASharedUidDatesNothingAndChangesNothing) {
    ScratchDir dir("first-seen");
    run(dir.path(), {"a", "b"}, 1000);
    const std::string path = dir.path() + "/" + stateFileName(kMailbox);
    const std::string before = readFile(path);
    FirstSeenState state;
    std::string error;
    ASSERT_EQ(FirstSeenState::open(dir.path(), kMailbox, state, error), FirstSeenState::Opened::Ok);
    // Messages 1 and 3 share "a": neither can be told from the other, and none is dated.
    EXPECT_EQ(state.update(listingOf({"a", "c", "a"}), 2000),
              (std::vector<std::optional<std::time_t>>(3)));
    EXPECT_EQ(state.recorded("a"), 1000);
    EXPECT_EQ(state.recorded("c"), std::nullopt);
    ASSERT_TRUE(state.save(error));
    EXPECT_EQ(readFile(path), before);
}

TEST(FirstSeenState, OneRunAtATimeHoldsAMailbox) {
    ScratchDir dir("first-seen");
    std::string error;
    {
        FirstSeenState first;
        ASSERT_EQ(FirstSeenState::open(dir.path(), kMailbox, first, error),
                  FirstSeenState::Opened::Ok);
        FirstSeenState second;
        EXPECT_EQ(FirstSeenState::open(dir.path(), kMailbox, second, error),
                  FirstSeenState::Opened::Busy);
        EXPECT_NE(error.find("another run"), std::string::npos) << error;
        // Another mailbox in the same folder is not held.
        FirstSeenState other;
        EXPECT_EQ(FirstSeenState::open(dir.path(), "bob@pop.example.org:110", other, error),
                  FirstSeenState::Opened::Ok);
        // A save (which renames a new file into place) does not let the lock go.
        first.update(listingOf({"a"}), 1000);
        ASSERT_TRUE(first.save(error)) << error;
        EXPECT_EQ(FirstSeenState::open(dir.path(), kMailbox, second, error),
                  FirstSeenState::Opened::Busy);
    }
    FirstSeenState later; // the first run has ended
    EXPECT_EQ(FirstSeenState::open(dir.path(), kMailbox, later, error), FirstSeenState::Opened::Ok)
        << error;
    EXPECT_EQ(later.recorded("a"), 1000);
}

TEST(FirstSeenState, CreatesPrivateFoldersAndFiles) {
    ScratchDir dir("first-seen");
    const mode_t oldMask = umask(0); // what the program creates must be private on its own
    const std::string nested = dir.path() + "/state/mailbroom";
    {
        FirstSeenState state;
        std::string error;
        EXPECT_EQ(FirstSeenState::open(nested, kMailbox, state, error), FirstSeenState::Opened::Ok)
            << error;
        state.update(listingOf({"a"}), 1);
        EXPECT_TRUE(state.save(error)) << error;
    }
    umask(oldMask);
    EXPECT_EQ(modeOf(dir.path() + "/state"), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(nested + "/" + stateFileName(kMailbox)), 0600u);
    const std::string name = stateFileName(kMailbox);
    EXPECT_EQ(modeOf(nested + "/" + name.substr(0, name.size() - 6) + ".lock"), 0600u);
}

TEST(FirstSeenState, AFailedSaveKeepsTheOldFileAndLeavesNothing) {
    ScratchDir dir("first-seen");
    run(dir.path(), {"a"}, 1000);
    FirstSeenState state;
    std::string error;
    ASSERT_EQ(FirstSeenState::open(dir.path(), kMailbox, state, error), FirstSeenState::Opened::Ok);
    state.update(listingOf({"b"}), 2000);
    // A folder with something in it takes the file's place: the rename cannot replace it (as
    // root too, where permissions would not stop it).
    const std::string path = dir.path() + "/" + stateFileName(kMailbox);
    std::filesystem::rename(path, dir.path() + "/kept");
    std::filesystem::create_directories(path + "/inside");
    const std::vector<std::string> before = filesIn(dir.path());
    EXPECT_FALSE(state.save(error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(filesIn(dir.path()), before); // the new file was removed
}

// A run killed while it saved left its temporary file; the next save of that mailbox removes
// it, and nothing of another name: another mailbox's files, or a link of that name.
TEST(FirstSeenState, ASaveRemovesWhatAKilledSaveLeft) {
    ScratchDir dir("first-seen");
    run(dir.path(), {"a"}, 1000);
    const std::string base = stateFileName(kMailbox);
    dir.write(base + ".tmp-Ab3xYz", std::string(100000, 'x'));
    dir.write(base + ".tmp-Ab3xYz7", "not of the pattern");
    dir.write(stateFileName("other@example.org:110") + ".tmp-Ab3xYz", "another mailbox's");
    ASSERT_EQ(symlink("/nonexistent", (dir.path() + "/" + base + ".tmp-LiNk00").c_str()), 0);
    std::vector<std::string> left = filesIn(dir.path());
    left.erase(std::find(left.begin(), left.end(), base + ".tmp-Ab3xYz"));
    run(dir.path(), {"a", "b"}, 2000);
    EXPECT_EQ(filesIn(dir.path()), left);
}

TEST(StateFileName, NeverLeavesTheFolder) {
    struct Case {
        std::string mailbox;
        std::string name;
    };
    const std::string hashOfEmpty =
        "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.state";
    const Case cases[] = {
        // The usual: only the port's colon is escaped.
        {"alice@pop.example.org:110", "alice@pop.example.org%3A110.state"},
        // A user name that climbs out: the slashes are escaped, and the leading dot.
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd.state"},
        // A hidden name: the leading dot only; dots inside stay.
        {".profile", "%2Eprofile.state"},
        // Bytes a file name cannot hold or a shell would trip on: NUL, blank, '%', 8 bits.
        {std::string("a\0b c%\xc3\xa9", 8), "a%00b%20c%25%C3%A9.state"},
        // Every byte kept as it is.
        {"AZaz09._@+-", "AZaz09._@+-.state"},
        // Nothing: a name of its own all the same.
        {"", hashOfEmpty},
        // As long as an escaped name may be: kept.
        {std::string(kMaxEscapedNameBytes, 'a'), std::string(kMaxEscapedNameBytes, 'a') + ".state"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stateFileName(c.mailbox), c.name) << c.mailbox;

    // Past it, plainly or by escaping, a hash of the whole name: two names that share their
    // first 200 bytes do not share a file.
    const std::string longPlain(kMaxEscapedNameBytes + 1, 'a');
    const std::string longEscaped(kMaxEscapedNameBytes / 3 + 1, '/');
    for (const std::string& mailbox : {longPlain, longEscaped, longPlain + "b"}) {
        const std::string name = stateFileName(mailbox);
        EXPECT_TRUE(name.starts_with("sha256=")) << name;
        EXPECT_EQ(name.size(), 7u + 64u + 6u);
    }
    EXPECT_NE(stateFileName(longPlain), stateFileName(longPlain + "b"));
}

TEST(StateFolder, ComesFromXdgStateHomeOrHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> dir;
    };
    const Case cases[] = {
        // XDG_STATE_HOME wins when set and absolute.
        {"/x/state", "/home/a", "/x/state/mailbroom"},
        // Relative or empty: ignored (XDG Base Directory), HOME's place instead.
        {"x/state", "/home/a", "/home/a/.local/state/mailbroom"},
        {"", "/home/a", "/home/a/.local/state/mailbroom"},
        {nullptr, "/home/a", "/home/a/.local/state/mailbroom"},
        // Neither helps: no folder, and a reason.
        {nullptr, nullptr, std::nullopt},
        {"rel", "also-rel", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(stateDirFrom(c.xdg, c.home, error), c.dir)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
        if (!c.dir) {
            EXPECT_NE(error.find("--state-dir"), std::string::npos) << error;
        }
    }
}
