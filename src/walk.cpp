#include "walk.h"

#include "exchange.h"
#include "filter.h"
#include "job.h"
#include "listings.h"
#include "message_runs.h"
#include "pipeline.h"
#include "progress.h"

#include <climits>
#include <cstdio>
#include <string>

namespace {

// Message numbers are ints; a hostile count beyond that range ends the walk at INT_MAX instead of
// overflowing the number.
int lastMessageNumber(long count) {
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Prints the walk's heading line, unless asked to be quiet.
void sayHeading(long count, const MailboxJob& job) {
    if (job.options.quiet)
        return;
    if (job.selectsSome())
        std::printf("Filtering %ld messages in mailbox: %s\n", count,
                    job.filterCmd ? job.filterCmd->c_str() : job.rulesText().c_str());
    else
        std::printf("Deleting %ld messages in mailbox\n", count);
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

} // namespace

SessionOutcome walkMailbox(Session& session, long count, const MailboxJob& job,
                           const HeadRules* rules) {
    const SessionOptions& options = job.options;
    Selection selection;
    selection.command = job.filterCmd ? &*job.filterCmd : nullptr;
    selection.rules = rules;
    sayHeading(count, job);
    const int last = lastMessageNumber(count);
    if (last < 1)
        return SessionOutcome::Completed;

    // Every message, unless the sizes alone decide: then only those the LIST named, so that a
    // count the listing does not back up costs no step.
    MessageRuns toWalk;
    SizeListing listing;
    if (job.largerThan) {
        switch (listSizes(session, last, *job.largerThan, listing)) {
        case Listing::Read:
            selection.large = &listing.large;
            break;
        case Listing::Refused:
            return SessionOutcome::ListRefused;
        case Listing::Lost:
            return SessionOutcome::ConnectionLost;
        }
        if (listing.full)
            std::fprintf(session.errStream,
                         "The LIST reply holds more stretches of sizes than the %zu kept; the "
                         "walk ends at msg #%d, and a later run can take the rest\n",
                         kMaxListedRuns, listing.lastListed);
    }
    if (job.largerThan && !job.filterCmd && rules == nullptr)
        toWalk = std::move(listing.named);
    else
        toWalk = MessageRuns::upTo(listing.full ? listing.lastListed : last);

    bool pipelined = false;
    if (options.pipelining && count > kPipelineThreshold) {
        const auto pipelines = serverPipelines(session);
        if (!pipelines)
            return SessionOutcome::ConnectionLost;
        pipelined = *pipelines;
    }

    ProgressLine progress(session.errStream, last, options.progress && session.verbose == 0);
    const WalkPlan plan{&toWalk,         job.deletes(), selection,    job.bodyLines,
                        session.verbose, pipelined,     options.jobs, &progress};
    const WalkEnd end = runWalk(session.conn, plan, session.errStream);
    progress.erase();
    return outcomeOf(session, end);
}
