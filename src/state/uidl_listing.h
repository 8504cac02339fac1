// The unique ids of a mailbox's messages (RFC 1939, section 7, UIDL): what a UIDL listing gave
// each message number, a uid or none. The uids stand in one block of text with a span of 8 bytes
// per message, so that 100,000 messages with uids of 70 characters take some 8 MB and not an
// allocation each. It is filled by the session (listings.h) and read by the first-seen state
// (first_seen.h), and knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest uid RFC 1939 allows (section 7: 1 to 70 characters).
constexpr size_t kMaxUidBytes = 70;

// The most messages given a uid: a quarter of a million, more than any mailbox a person keeps
// holds. It bounds what a hostile or enormous listing costs: some 18 MB of uids and 2 MB of
// spans. A message numbered above it gets no uid, so it is never dated by its first sighting (and
// never deleted by age) until deletions bring it below the limit in a later run.
constexpr int kMaxUidlMessages = 1 << 18;

// Whether `uid` is one RFC 1939 allows: 1 to 70 characters, each 0x21 to 0x7E. `uid` is untrusted.
bool isValidUid(std::string_view uid);

class UidlListing {
  public:
    // Two messages that share one uid. Their first sightings cannot be told apart, so a run that
    // dates messages by them refuses to go on.
    struct Duplicate {
        int first;
        int second;
    };

    // Gives message `number` the uid `uid`. Only for numbers above every number given before, up
    // to kMaxUidlMessages, and a valid uid; otherwise nothing is kept and false returned.
    bool add(int number, std::string_view uid);

    // Takes its uid from message `number`, if it had one: a listing that named it twice has not
    // plainly said which uid it has.
    void clear(int number);

    // Message `number`'s uid; empty when it has none.
    std::string_view uid(int number) const;

    // The highest message number that was given a uid; every message above it has none.
    int count() const { return static_cast<int>(spans_.size()); }

    // The two lowest-numbered messages (by the first of them) that share a uid, if any.
    std::optional<Duplicate> findDuplicate() const;

    // What a listing being read has got to: the highest number a line named (a line must name
    // one above it), and whether a line named a message above kMaxUidlMessages.
    int lastNamed = 0;
    bool full = false;
    // Set by the reader of a whole listing: findDuplicate() at its end.
    std::optional<Duplicate> duplicate;

  private:
    struct Span {
        uint32_t offset; // into text_
        uint32_t length; // 0: no uid
    };
    std::string text_;
    std::vector<Span> spans_; // message n at n - 1
};
