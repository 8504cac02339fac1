#include "session/walk.h"

#include "base/message_runs.h"
#include "job/job.h"
#include "judge/filter.h"
#include "judge/match.h"
#include "session/exchange.h"
#include "session/listings.h"
#include "session/pipeline.h"
#include "session/progress.h"
#include "session/quota.h"
#include "state/first_seen.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Message numbers are ints; a hostile count beyond that range ends the walk at INT_MAX instead of
// overflowing the number.
int lastMessageNumber(long count) {
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Prints the walk's heading line, unless asked to be quiet.
void sayHeading(FILE* out, long count, const MailboxJob& job) {
    if (job.options.quiet)
        return;
    if (job.selectsSome())
        std::fprintf(out, "Filtering %ld messages in mailbox: %s\n", count,
                     job.filterCmd ? job.filterCmd->c_str() : job.rulesText().c_str());
    else
        std::fprintf(out, "Deleting %ld messages in mailbox\n", count);
}

// What the walk's end means for the session.
SessionOutcome outcomeOf(Session& session, WalkEnd end) {
    switch (end) {
    case WalkEnd::Finished:
        return SessionOutcome::Completed;
    case WalkEnd::FilterNotRun:
        return SessionOutcome::FilterNotRun;
    case WalkEnd::ConnectionLost:
        if (!session.lossReported)
            connectionLost(session);
        return SessionOutcome::ConnectionLost;
    case WalkEnd::UndoFailed:
        closeSocket(session.conn);
        return SessionOutcome::UndoFailed;
    }
    return SessionOutcome::ConnectionLost;
}

// What reading a listing means for the walk: on to the walk, or its end (a refusal leaves the
// session ready for QUIT).
SessionOutcome outcomeOf(Listing read) {
    switch (read) {
    case Listing::Read:
        return SessionOutcome::Completed;
    case Listing::Refused:
        return SessionOutcome::ListRefused;
    case Listing::Lost:
        return SessionOutcome::ConnectionLost;
    }
    return SessionOutcome::ConnectionLost;
}

// The numbers of `runs` (ascending) up to `last`, taken from it.
MessageRuns takeUpTo(MessageRuns& runs, int last) {
    MessageRuns kept = std::move(runs);
    kept.keepUpTo(last);
    return kept;
}

// The numbers in either of `a` and `b` (both ascending), ascending.
MessageRuns eitherOf(const MessageRuns& a, const MessageRuns& b) {
    MessageRuns both;
    MessageRuns::Cursor left(a), right(b);
    int nextLeft = left.atEnd() ? INT_MAX : left.next();
    int nextRight = right.atEnd() ? INT_MAX : right.next();
    while (nextLeft != INT_MAX || nextRight != INT_MAX) {
        const int n = std::min(nextLeft, nextRight);
        both.add(n);
        if (nextLeft == n)
            nextLeft = left.atEnd() ? INT_MAX : left.next();
        if (nextRight == n)
            nextRight = right.atEnd() ? INT_MAX : right.next();
    }
    return both;
}

// What a walk that has read its listings knows before it reads a head.
struct WalkScope {
    int last = 0;          // the last message walked: the count, or less when a listing was cut
    int lastUnguarded = 0; // the last one that may be deleted: --keep-newest keeps those above
    SizeListing listing;   // what LIST said, when a rule needs sizes
    MessageRuns old;       // older than --older-than by their first sighting, up to lastUnguarded
    int lastWithUid = 0;   // the highest message the UIDL listing gave a uid
};

// The last message a --keep-newest guard lets be deleted: the one below the `kept` highest numbers
// that the LIST names (`named`, ascending), 0 when it names no more than those. Only a number the
// server listed is a message; a STAT count it does not back up names none (a server that says
// "+OK 7" and lists five would otherwise have its five deleted with --keep-newest=2).
int belowNewestListed(const MessageRuns& named, long kept) {
    const std::vector<MessageRuns::Run>& runs = named.runs();
    long left = kept;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        const long length = static_cast<long>(run->last) - run->first + 1;
        if (left <= length)
            return static_cast<int>(run->last - left);
        left -= length;
    }
    return 0;
}

// The last message a --keep-newest guard lets be deleted, and at -v which it keeps. The guard goes
// by the LIST: when STAT counted otherwise, that is said on the error stream.
int lastUnguarded(const Session& session, const MailboxJob& job, long count,
                  const WalkScope& scope) {
    if (!job.keepNewest)
        return scope.last;
    const SizeListing& listing = scope.listing;
    if (!listing.full && static_cast<long>(listing.named.count()) != count)
        std::fprintf(session.errStream,
                     "STAT counts %ld messages but LIST names %zu: --keep-newest keeps the "
                     "highest-numbered %ld of those LIST names\n",
                     count, listing.named.count(), *job.keepNewest);
    if (*job.keepNewest == 0)
        return scope.last;
    const int lastDeletable =
        std::min(scope.last, belowNewestListed(listing.named, *job.keepNewest));
    const int highest = listing.named.empty() ? 0 : listing.named.runs().back().last;
    if (session.verbose && highest == lastDeletable + 1)
        std::fprintf(session.out, "--keep-newest=%ld keeps msg #%d\n", *job.keepNewest, highest);
    else if (session.verbose && highest > lastDeletable + 1)
        std::fprintf(session.out, "--keep-newest=%ld keeps msgs #%d to #%d\n", *job.keepNewest,
                     lastDeletable + 1, highest);
    return lastDeletable;
}

// Reads the sizes the rules need with one LIST.
SessionOutcome readSizes(Session& session, const MailboxJob& job, WalkScope& scope,
                         WalkObserver* observer) {
    scope.listing.keepSizes =
        job.keepUnder.has_value() || (observer != nullptr && observer->wantsSizes());
    if (const SessionOutcome read = outcomeOf(
            listSizes(session, scope.last, job.largerThan.value_or(LONG_MAX), scope.listing));
        read != SessionOutcome::Completed)
        return read;
    if (scope.listing.full) {
        std::fprintf(session.errStream,
                     "The LIST reply holds more stretches of sizes than the %zu kept; the walk "
                     "ends at msg #%d, and a later run can take the rest\n",
                     scope.listing.keepSizes ? kMaxListedSizes : kMaxListedRuns,
                     scope.listing.lastListed);
        scope.last = scope.listing.lastListed;
    }
    if (observer != nullptr)
        observer->sizesListed(scope.listing.sizes);
    return SessionOutcome::Completed;
}

// Whether a message first seen at `seen` is older than the rule's age at `now`. A time more than a
// day ahead (a clock set back since) dates nothing, as a date ahead in a head does.
bool firstSeenLongAgo(std::time_t seen, std::time_t now, long olderThan) {
    return seen <= now + kMaxDateAhead && now - seen > olderThan;
}

// Dates the messages by their first sighting: one UIDL, the state file brought up to date and
// saved before anything is deleted, and the messages up to the guard that are old enough noted
// in scope.old. A server without UIDL, or one that gives two messages the same uid, is refused
// with nothing deleted.
SessionOutcome dateByFirstSeen(Session& session, const MailboxJob& job, FirstSeenState& state,
                               WalkScope& scope, WalkObserver* observer) {
    UidlListing uids;
    if (const SessionOutcome read = outcomeOf(listUidls(session, scope.last, uids));
        read != SessionOutcome::Completed)
        return read;
    if (observer != nullptr)
        observer->uidsListed(uids);
    if (uids.duplicate) {
        std::fprintf(session.out,
                     "UIDL gives msgs #%d and #%d the same id, so their first sightings cannot be "
                     "told apart: nothing is deleted; --age-from=received dates them instead\n",
                     uids.duplicate->first, uids.duplicate->second);
        return SessionOutcome::ListRefused;
    }
    const std::time_t now = std::time(nullptr);
    const auto seen = state.update(uids, now);
    if (std::string error; !state.save(error)) {
        std::fprintf(session.errStream, "%s: nothing is deleted\n", error.c_str());
        return SessionOutcome::StateNotSaved;
    }
    scope.lastWithUid = static_cast<int>(seen.size());
    const int last = std::min(scope.lastUnguarded, scope.lastWithUid);
    for (int n = 1; n <= last; ++n) {
        const std::optional<std::time_t> when = seen[static_cast<size_t>(n) - 1];
        if (when && firstSeenLongAgo(*when, now, *job.olderThan))
            scope.old.add(n);
        else if (session.verbose && !when)
            std::fprintf(session.out,
                         "msg #%d is not selected by age: the server gave it no UIDL\n", n);
        else if (session.verbose && *when > now + kMaxDateAhead)
            std::fprintf(session.out,
                         "msg #%d is not selected by age: it was first seen more than a day "
                         "ahead\n",
                         n);
    }
    // Said once for all of them: a hostile count may run to two billion.
    if (session.verbose && last < scope.lastUnguarded)
        std::fprintf(session.out,
                     "msgs #%d to #%d are not selected by age: the server gave them no UIDL\n",
                     last + 1, scope.lastUnguarded);
    return SessionOutcome::Completed;
}

// Says, on the error stream, that the guard keeps the mailbox above --keep-under: the user chose
// the guard, so the run still succeeds.
void sayOverQuota(const Session& session, const MailboxJob& job, const QuotaPick& pick) {
    if (pick.bytesLeft <= *job.keepUnder)
        return;
    std::fprintf(session.errStream, "The mailbox keeps %lld bytes, over --keep-under=%ld: %s\n",
                 static_cast<long long>(pick.bytesLeft), *job.keepUnder,
                 job.keepNewest ? "--keep-newest keeps the rest"
                                : "LIST did not state every message's size");
}

// Whether --keep-newest is the only rule: the run deletes every other message.
bool guardAlone(const MailboxJob& job) {
    return job.keepNewest && job.matches.empty() && !job.largerThan && !job.olderThan &&
           !job.keepUnder;
}

// The messages selected before any head is read, by their size and their first-seen age, and by
// the quota when no rule reads heads (otherwise the quota waits for the heads' verdicts: see
// walkForQuota).
MessageRuns pickWithoutHeads(const Session& session, const MailboxJob& job, WalkScope& scope) {
    MessageRuns picked;
    if (job.largerThan)
        picked = takeUpTo(scope.listing.large, scope.lastUnguarded);
    if (job.needsUidls())
        picked = picked.empty() ? std::move(scope.old) : eitherOf(picked, scope.old);
    if (guardAlone(job)) // -d --keep-newest: all the others that LIST names
        picked = takeUpTo(scope.listing.named, scope.lastUnguarded);
    if (job.keepUnder && !job.readsHeads()) {
        const QuotaPick pick =
            pickOldestUntilUnder(scope.listing.sizes, picked, scope.lastUnguarded, *job.keepUnder);
        sayOverQuota(session, job, pick);
        picked = eitherOf(picked, pick.picked);
    }
    return picked;
}

// Every message that may be deleted. When no head is read, only those a listing named: the LIST
// of the sizes and of --keep-newest, or the UIDL of first sightings, so that a count the listing
// does not back up costs no step (a hostile STAT may claim two billion messages).
MessageRuns messagesToWalk(const MailboxJob& job, const HeadRules* rules, WalkScope& scope,
                           const MessageRuns& picked) {
    if (job.filterCmd || rules != nullptr)
        return MessageRuns::upTo(scope.lastUnguarded);
    if (guardAlone(job))
        return picked; // what LIST names below the guard
    if (job.largerThan || job.keepUnder || job.keepNewest)
        return takeUpTo(scope.listing.named, scope.lastUnguarded);
    if (job.needsUidls())
        return MessageRuns::upTo(std::min(scope.lastUnguarded, scope.lastWithUid));
    return MessageRuns::upTo(scope.lastUnguarded);
}

// Runs one walk over `messages` for the session.
WalkEnd walk(Session& session, const MailboxJob& job, const MessageRuns& messages,
             const Selection& selection, bool pipelined, WalkRecord* record,
             const MessageRuns* deletedBefore, WalkObserver* observer) {
    const int last = messages.empty() ? 0 : messages.runs().back().last;
    ProgressLine progress(session.errStream, last, job.options.progress && session.verbose == 0);
    const WalkPlan plan{&messages,       job.deletes(), selection,        job.bodyLines,
                        session.verbose, pipelined,     job.options.jobs, &progress,
                        deletedBefore,   record,        observer,         session.out};
    const WalkEnd end = runWalk(session.conn, plan, session.errStream);
    progress.erase();
    return end;
}

// After the rules' walk over the heads, --keep-under chooses the oldest messages they left until
// the mailbox fits, and a second walk deletes those, without a head.
WalkEnd walkForQuota(Session& session, const MailboxJob& job, const WalkScope& scope,
                     bool pipelined, const WalkRecord& rulesWalk, WalkObserver* observer) {
    const QuotaPick pick = pickOldestUntilUnder(scope.listing.sizes, rulesWalk.selected,
                                                scope.lastUnguarded, *job.keepUnder);
    sayOverQuota(session, job, pick);
    if (pick.picked.empty())
        return WalkEnd::Finished;
    if (session.verbose)
        std::fprintf(session.out, "--keep-under=%ld selects the oldest %zu messages left\n",
                     *job.keepUnder, pick.picked.count());
    Selection selection;
    selection.picked = &pick.picked;
    return walk(session, job, pick.picked, selection, pipelined, nullptr, &rulesWalk.deleted,
                observer);
}

} // namespace

SessionOutcome walkMailbox(Session& session, long count, const MailboxJob& job,
                           const HeadRules* rules, FirstSeenState* firstSeen,
                           WalkObserver* observer) {
    sayHeading(session.out, count, job);
    WalkScope scope;
    scope.last = lastMessageNumber(count);
    if (scope.last < 1)
        return SessionOutcome::Completed;
    if (job.largerThan || job.keepUnder || job.keepNewest)
        if (const SessionOutcome read = readSizes(session, job, scope, observer);
            read != SessionOutcome::Completed)
            return read;
    scope.lastUnguarded = lastUnguarded(session, job, count, scope);
    if (job.needsUidls()) {
        if (firstSeen == nullptr)
            return SessionOutcome::StateNotSaved; // the run of a job opens it: never here
        if (const SessionOutcome dated = dateByFirstSeen(session, job, *firstSeen, scope, observer);
            dated != SessionOutcome::Completed)
            return dated;
    }

    Selection selection;
    selection.command = job.filterCmd ? &*job.filterCmd : nullptr;
    selection.rules = rules;
    const MessageRuns picked = pickWithoutHeads(session, job, scope);
    if (job.hasRules())
        selection.picked = &picked;

    const MessageRuns toWalk = messagesToWalk(job, rules, scope, picked);

    // Known since the login, whether the server pipelines is used for any walk; asking only for
    // it pays off on a long one.
    bool pipelined = false;
    if (job.options.pipelining && (session.pipelines || count > kPipelineThreshold)) {
        const auto pipelines = serverPipelines(session);
        if (!pipelines)
            return SessionOutcome::ConnectionLost;
        pipelined = *pipelines;
    }

    // Only the quota's second walk needs to know what the first selected and deleted: the record
    // holds a run for each stretch, and a walk without it keeps none.
    const bool quotaAfterHeads = job.keepUnder && job.readsHeads();
    WalkRecord record;
    WalkEnd end = walk(session, job, toWalk, selection, pipelined,
                       quotaAfterHeads ? &record : nullptr, nullptr, observer);
    if (end == WalkEnd::Finished && quotaAfterHeads && !record.deleteRefused)
        end = walkForQuota(session, job, scope, pipelined, record, observer);
    return outcomeOf(session, end);
}
