// What a run did, kept as it happens: the counts a summary line and a syslog line give, and, with
// --report=json, one JSON object per message settled (written as the walk goes) and one for the
// run at its end (JSON Lines). Every text from the server in it is untrusted: it is decoded
// (RFC 2047), shortened and escaped by the JSON library, invalid UTF-8 replaced.
#pragma once

#include "outcome.h"
#include "uidl_listing.h"
#include "walk_observer.h"

#include <chrono>
#include <cstdint>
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
    // written to it as a line as it is settled. `account` names the account of an accounts run in
    // every object (empty: none).
    explicit RunReport(const MailboxJob& job, int jsonFd = -1, std::string account = {});

    void counted(long count) override;
    bool wantsSizes() const override { return true; }
    void sizesListed(const std::vector<long>& sizes) override;
    void uidsListed(const UidlListing& uids) override;
    void settled(int number, FilterResult verdict, bool deleteAccepted,
                 const HeadFields* head) override;
    void committed() override { committed_ = true; }
    void refusedWith(std::string_view code) override { responseCode_ = code; }

    // The run object, one line of JSON without its line end. With `unreported`, its outcome and
    // seconds are those, and for "crashed" and "stopped" what it selected, deleted and committed
    // is not known (null); what it reported before are its message objects.
    std::string runObject(const RunEnd& end,
                          const std::optional<UnreportedEnd>& unreported = std::nullopt) const;
    // "Deleted 501 of 2003 messages (12.4 MiB); 1502 kept", and the like for a dry run, a count,
    // and a run that did not reach or confirm its deletions.
    std::string summaryLine(const RunEnd& end) const;

    // The message object of a settled message, one line of JSON without its line end.
    std::string messageObject(int number, FilterResult verdict, bool deleteAccepted,
                              const HeadFields* head) const;

  private:
    bool dryRun() const;
    // The messages taken from the mailbox (in a dry run: those that would be) and their bytes.
    uint64_t removed() const { return dryRun() ? selected_ : deleted_; }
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
    uint64_t selected_ = 0, deleted_ = 0;
    uint64_t selectedBytes_ = 0, deletedBytes_ = 0;
    bool committed_ = false;
};
