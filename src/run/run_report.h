// What a run did, kept as it happens: the counts a summary line and a syslog line give, and, with
// --report=json, one JSON object per message settled (written as the walk goes) and one for the
// run at its end (JSON Lines). Every text from the server in it is untrusted: it is decoded
// (RFC 2047), shortened and escaped by the JSON library, invalid UTF-8 replaced.
#pragma once

#include "job/outcome.h"
#include "session/response_code.h"
#include "session/walk_observer.h"
#include "state/uidl_listing.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct MailboxJob;

// The most bytes of a Date, From or Subject a message object gives, once decoded: a line's worth,
// enough to tell a message by, cut on a character's boundary with "..." after it.
constexpr size_t kMaxReportedField = 200;

// The word a report and a log line give for how a session ended ("completed", "login-refused").
const char* outcomeWord(SessionOutcome outcome);

// The word for what `job` does: "status" (counts), "delete", or "dry-run" (judges, deletes
// nothing).
const char* modeWord(const MailboxJob& job);

// A byte count as the summary gives it: "512 bytes", "12.4 KiB", "12.4 MiB", "1.2 GiB".
std::string sizeText(uint64_t bytes);

// A head field as a message object gives it: RFC 2047 words decoded, cut to kMaxReportedField
// bytes on a UTF-8 character's boundary. `field` is untrusted.
std::string reportedField(std::string_view field);

// The most bytes of the refusal's status line a RunRecord keeps: a line's worth for a page
// to quote, and a record of a fixed size.
constexpr size_t kMaxRecordedReply = 512;

// What a run did, in plain values that can cross from a child process to its parent (see
// runInChild): the counts RunReport keeps, and how the session ended beyond its outcome.
struct RunRecord {
    bool counted = false;   // STAT gave a count (which may still be no number: -1)
    long count = 0;         // ... this one (untrusted: any value)
    uint64_t selected = 0;  // messages selected for deletion
    uint64_t deleted = 0;   // messages whose DELE the server accepted
    uint64_t unjudged = 0;  // messages kept since their head could not be read or judged
    int refusedDele = 0;    // the first message whose DELE the server refused; 0: none
    bool committed = false; // QUIT was answered: the deletions are made
    bool gaveUp = false;    // a time limit ended the session...
    bool runTimeUp = false; // ... and it was the whole run's
    ResponseCode code = ResponseCode::None; // of the refusal that ended the session
    char refusal[kMaxRecordedReply] = {};   // that refusal's status line, cut, NUL-terminated
    // How the session ended (set by runJob); absent: refused before any connection.
    std::optional<SessionOutcome> outcome;
};

// The outcome words of an account of a run of several whose worker could not say how it ended,
// given by the first process in the account's stead.
constexpr const char* kCrashedOutcome = "crashed";        // its worker was killed or failed
constexpr const char* kStoppedOutcome = "stopped";        // ended at --run-max-time's end
constexpr const char* kNotStartedOutcome = "not-started"; // --run-max-time's end came first

// How a run ended, for its last object and lines.
struct RunEnd {
    std::optional<SessionOutcome> outcome; // absent: the run was refused before any connection
    int exitStatus = 0;
};

// The end of an account's run that its own process did not see to: one of the outcome words
// above, and how long it ran.
struct UnreportedEnd {
    const char* outcome;
    double seconds;
};

class RunReport final : public WalkObserver {
  public:
    // Keeps account of `job`'s run, which starts now. With `jsonFd` >= 0 each message object is
    // written to it as a line: as it is settled in a run that deletes nothing; in a deleting run,
    // held until the run ends (writeHeldMessages), since only QUIT's answer tells whether a
    // message the server marked was removed. `account` names the account of an accounts run in
    // every object (empty: none).
    explicit RunReport(const MailboxJob& job, int jsonFd = -1, std::string account = {});
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    // Writes the message objects a deleting run held, each saying whether the message was
    // removed ("deleted": its DELE accepted and QUIT answered +OK) and whether the server marked
    // it ("marked": its DELE accepted). Once the session has ended, before the run object.
    void writeHeldMessages();

    void counted(long count) override;
    bool wantsSizes() const override { return true; }
    void sizesListed(const std::vector<long>& sizes) override;
    void uidsListed(const UidlListing& uids) override;
    void settled(int number, FilterResult verdict, bool deleteAccepted,
                 const HeadFields* head) override;
    void committed() override { committed_ = true; }
    void refusedWith(ResponseCode code, std::string_view reply) override;
    void gaveUp(bool runTimeUp) override;

    // What the run did so far, as plain values.
    RunRecord record() const;

    // The run object, one line of JSON without its line end. With `unreported`, its outcome and
    // seconds are those, and for "crashed" and "stopped" what it selected, deleted and committed
    // is not known (null); what it reported before are its message objects.
    std::string runObject(const RunEnd& end,
                          const std::optional<UnreportedEnd>& unreported = std::nullopt) const;
    // "Deleted 501 of 2003 messages (12.4 MiB); 1502 kept", and the like for a dry run, a count,
    // and a run that did not reach or confirm its deletions.
    std::string summaryLine(const RunEnd& end) const;

    // The message object of a settled message, one line of JSON without its line end; `deleted`
    // tells whether its deletion was committed.
    std::string messageObject(int number, FilterResult verdict, bool deleteAccepted,
                              const HeadFields* head, bool deleted) const;

  private:
    bool dryRun() const;
    // The messages taken from the mailbox (in a dry run: those that would be).
    uint64_t removed() const { return dryRun() ? selected_ : committed_ ? deleted_ : 0; }
    void hold(const std::string& object, bool deleteAccepted);
    // Writes one held line (its mark, then its object) with what became of its message.
    void writeHeld(std::string_view line) const;
    std::optional<long> sizeOf(int number) const;

    const MailboxJob& job_;
    int jsonFd_;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::string> responseCode_;
    std::string account_;
    std::optional<long> count_;
    const std::vector<long>* sizes_ = nullptr; // the walk's LIST sizes, while it lasts
    bool sizesKnown_ = false;
    std::optional<UidlListing> uids_;
    uint64_t selected_ = 0, deleted_ = 0; // deleted_: the DELEs the server accepted
    uint64_t selectedBytes_ = 0, deletedBytes_ = 0;
    bool committed_ = false;
    // The held message objects of a deleting run, a line each after a mark of whether its DELE was
    // accepted: in an unlinked temporary file, so that a long walk's objects do not fill memory,
    // or in `heldInMemory_` when no such file can be made.
    std::FILE* heldFile_ = nullptr;
    std::string heldInMemory_;
    uint64_t unjudged_ = 0;
    int refusedDele_ = 0;
    std::optional<bool> gaveUp_; // the whole run's end when true
    ResponseCode code_ = ResponseCode::None;
    std::string refusal_;
};
