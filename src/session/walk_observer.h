// What a walk tells whoever keeps account of a run (the JSON report, the summary line, syslog):
// the STAT count, the listings read, each message as it is settled and whether QUIT committed the
// deletions. The walk prints and decides nothing differently for being observed.
#pragma once

#include "judge/filter.h"
#include "judge/filter_process.h"
#include "session/response_code.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class UidlListing;

// The most bytes of a Date, From or Subject field a head tap keeps, before decoding: the line
// length RFC 5322 (section 2.1.1) allows, which a field shown in a report never needs more of. A
// hostile head of any size costs at most this much per field.
constexpr size_t kMaxTappedField = 998;

// The fields of a head a report names. Raw as the server sent them (untrusted), unfolded, at most
// kMaxTappedField bytes each.
struct HeadFields {
    std::string date, from, subject;
};

// A head sink that passes every byte on to another (a filter, the header rules) unchanged and
// keeps the Date, From and Subject fields of the head on the way. The status line of the TOP
// reply comes first and is skipped; the head ends at its first empty line. Its memory is bounded
// by the fields kept and one line in progress (bounded the same way).
class HeadTap final : public HeadSink {
  public:
    // `next` takes the bytes (not null); `fields` receives what is kept.
    HeadTap(HeadSink& next, HeadFields& fields) : next_(next), fields_(fields) {}
    bool write(const char* data, size_t size) override;

  private:
    void takeLine();

    HeadSink& next_;
    HeadFields& fields_;
    std::string line_;             // the line under way, at most kMaxTappedField bytes of it
    std::string* field_ = nullptr; // the kept field that a continuation line adds to
    bool statusLineRead_ = false;
    bool headEnded_ = false;
};

// Told of a run's steps as they happen. The walk calls it from one thread, in message order.
class WalkObserver {
  public:
    // STAT answered with `count` messages (untrusted: any value).
    virtual void counted(long count) = 0;
    // Whether the observer wants each message's size: a walk that reads LIST then keeps them.
    virtual bool wantsSizes() const = 0;
    // LIST was read: message n's size at [n - 1] (-1: none given). Valid until the walk ends.
    virtual void sizesListed(const std::vector<long>& sizes) = 0;
    // UIDL was read (its uids are untrusted).
    virtual void uidsListed(const UidlListing& uids) = 0;
    // Message `number` is settled: judged `verdict` (FILTER_DELETE: selected), its DELE accepted
    // by the server or not, and, when its head was read, that head's fields (else null).
    virtual void settled(int number, FilterResult verdict, bool deleteAccepted,
                         const HeadFields* head) = 0;
    // QUIT was sent and answered positively: the deletions are made.
    virtual void committed() = 0;
    // The session ended on a refusal of the login, of STAT or of QUIT: its status line `reply`
    // (untrusted), and the response code (RFC 2449, RFC 3206) in it, None when it has none this
    // program knows.
    virtual void refusedWith(ResponseCode code, std::string_view reply) = 0;
    // The session ended because a time limit ran out, not because the server went away: a reply
    // that did not come whole within the reply limit, or, when `runTimeUp`, the whole run's end.
    virtual void gaveUp(bool runTimeUp) = 0;

  protected:
    ~WalkObserver() = default;
};
